// vardek-db: the administrator's tool for the database file and the data
// directory. Each command is a sub-command; `help` shows the manuals.
#include <openssl/rand.h>

#include <iostream>
#include <tuple>
#include <utility>
#include <vector>

#include "admin/checks.hpp"
#include "admin/extract.hpp"
#include "admin/retention.hpp"
#include "admin/tool.hpp"
#include "admin/users.hpp"
#include "bin/vardek_system.hpp"
#include "platform/cli/cli.hpp"

namespace {

struct Common {
  cli::LogOptions log;
  std::string datadir;
};

// Every command but `help` takes the logging options and --datadir first.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& doc, Common& common,
                      const std::string& default_datadir) {
  CLI::App* cmd = app.add_subcommand(name, doc);
  cli::add_log_options(*cmd, common.log);
  common.datadir = default_datadir;
  cmd->add_option("-d,--datadir", common.datadir, "Data directory.")
      ->option_text("DATA_DIR (absent=" + default_datadir + " or VARDEK_WEB_DATADIR env)")
      ->envname("VARDEK_WEB_DATADIR")
      ->check(cli::check_existing_directory, "DIR");
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  auto defaults = vardek_system::detect();
  if (!defaults) {
    std::cerr << "vardek-db: " << defaults.error() << "\n";
    return 1;
  }
  // Salts are drawn from OpenSSL's generator, seeded from the system's entropy.
  if (RAND_status() != 1) {
    std::cerr << "vardek-db: the random generator could not be seeded\n";
    return 1;
  }

  CLI::App app{"Vardek database command", "vardek-db"};
  app.require_subcommand(0, 1);
  app.footer(
      "EXIT STATUS\n  0 on success; 1 on a reported error; 124 on command line parsing errors;\n"
      "  125 on unexpected internal errors (bugs).\n\n"
      "ENVIRONMENT\n  VARDEK_WEB_DATADIR  See option --datadir.\n  VARDEK_WEB_CACHEDIR  See option --cachedir.");

  CLI::App* help = app.add_subcommand("help", "Vardek database help");
  std::string topic;
  help->add_option("COMMAND", topic, "Command to get help on");

  const std::string& dd = defaults->datadir;
  Common migrate_args;
  CLI::App* migrate = add_command(app, "migrate", "create database and add tables", migrate_args, dd);

  // user-add and user-update share their arguments.
  struct UserModCli {
    Common common;
    admin::UserModArgs args;
    CLI::App* cmd = nullptr;
  };
  UserModCli user_add, user_update;
  for (auto [u, name, doc] : {std::tuple{&user_add, "user-add", "add a user"},
                               std::tuple{&user_update, "user-update", "update a user password"}}) {
    u->cmd = add_command(app, name, doc, u->common, dd);
    u->cmd->add_option("--scrypt-n", u->args.scrypt_n, "scrypt n parameter.");
    u->cmd->add_option("--scrypt-r", u->args.scrypt_r, "scrypt r parameter.");
    u->cmd->add_option("--scrypt-p", u->args.scrypt_p, "scrypt p parameter.");
    u->cmd->add_option("USERNAME", u->args.username, "Username.")->required();
    u->cmd->add_flag("--unrestricted", u->args.unrestricted, "Unrestricted user.");
  }

  // Commands that take USERNAME (and JOB) only.
  struct NamedCli {
    Common common;
    std::string username;
    std::string job;
    CLI::App* cmd = nullptr;
  };
  NamedCli user_remove, user_list, user_disable, access_add, access_remove;
  // In the order the manual lists them; the number says how many of
  // USERNAME and JOB the command takes.
  for (auto [n, name, doc, positionals] :
       {std::tuple{&user_remove, "user-remove", "remove a user", 1},
        std::tuple{&user_list, "user-list", "list all users", 0},
        std::tuple{&user_disable, "user-disable", "disable a user", 1},
        std::tuple{&access_add, "access-add", "grant access to user and job", 2},
        std::tuple{&access_remove, "access-remove", "remove access to user and job", 2}}) {
    n->cmd = add_command(app, name, doc, n->common, dd);
    if (positionals >= 1) n->cmd->add_option("USERNAME", n->username, "Username.")->required();
    if (positionals >= 2) n->cmd->add_option("JOB", n->job, "Job.")->required();
  }

  Common job_remove_args;
  std::string job_name;
  CLI::App* job_remove =
      add_command(app, "job-remove", "remove job and its associated builds and artifacts", job_remove_args, dd);
  job_remove->add_option("JOBNAME", job_name, "Jobname.")->required();

  Common verify_input_id_args, verify_data_dir_args, verify_cache_dir_args;
  CLI::App* verify_input_id = add_command(
      app, "verify-input-id", "verify that the main binary hash of all builds with the same input are equal",
      verify_input_id_args, dd);
  CLI::App* verify_data_dir = add_command(
      app, "verify-data-dir", "verify that the data directory is consistent with the build_artifact table",
      verify_data_dir_args, dd);
  CLI::App* verify_cache_dir = add_command(app, "verify-cache-dir", "verify the cache directory", verify_cache_dir_args, dd);
  std::optional<std::string> cachedir;
  verify_cache_dir->add_option("--cachedir", cachedir, "Cache directory.")
      ->option_text("CACHE_DIR (absent=<datadir>/_cache or VARDEK_WEB_CACHEDIR env)")
      ->envname("VARDEK_WEB_CACHEDIR")
      ->check(cli::check_existing_directory, "DIR");

  Common extract_args;
  std::string dest = "full";
  std::string build_uuid;
  CLI::App* extract = add_command(app, "extract-build", "extract a build from the database", extract_args, dd);
  extract->add_option("--dest", dest, "path to write build file")->capture_default_str();
  extract->add_option("BUILD", build_uuid, "Build uuid.")->required();

  // vacuum is a group: each retention rule is a sub-command with the common
  // arguments, --platform and --job.
  CLI::App* vacuum = app.add_subcommand("vacuum", "Remove old builds");
  vacuum->require_subcommand(1);
  struct VacuumCli {
    Common common;
    std::optional<std::string> platform;
    std::vector<std::string> jobs;
    std::string value;  // OLDER-THAN or LATEST-N, checked while parsing
    CLI::App* cmd = nullptr;
  };
  VacuumCli older_than, except_latest, except_latest_successful;
  const std::string by_default = " By default all jobs are vacuumed, unless any jobs are specified using --job.";
  auto as_check = [](auto parse) {
    return [parse](const std::string& text) {
      auto r = parse(text);
      return r ? std::string{} : r.error();
    };
  };
  const auto cutoff_check = as_check(admin::cutoff_of_string);
  const auto latest_n_check = as_check(admin::latest_n_of_string);
  for (auto [v, name, doc, positional, positional_doc] :
       {std::tuple{&older_than, "older-than", "Remove builds older than a date.", "OLDER-THAN", "cut-off date-time"},
        std::tuple{&except_latest, "except-latest", "Remove all builds except for the latest N builds (successful or not).",
                   "LATEST-N", "latest N"},
        std::tuple{&except_latest_successful, "except-latest-successful",
                   "Remove all builds except for builds newer than the Nth latest successful build.", "LATEST-N",
                   "latest N successful"}}) {
    v->cmd = add_command(*vacuum, name, doc + by_default, v->common, dd);
    v->cmd->add_option("--platform", v->platform, "Platform.")->option_text("PLATFORM");
    // One value per --job, so that a following positional is never taken for a job.
    v->cmd->add_option("--job", v->jobs, "Job(s). Can be passed multiple times.")
        ->option_text("JOB")
        ->allow_extra_args(false);
    auto* value = v->cmd->add_option(positional, v->value, positional_doc)->required();
    if (v == &older_than) value->check(cutoff_check);
    else value->check(latest_n_check);
  }

  return cli::run(app, argc, argv, [&]() -> int {
    if (app.get_subcommands().empty() || help->parsed()) {
      if (topic.empty()) {
        std::cout << cli::manual(app);
        return cli::exit_ok;
      }
      CLI::App* sub = nullptr;
      for (CLI::App* s : app.get_subcommands({})) {
        if (s->get_name() == topic) sub = s;
      }
      if (sub == nullptr) throw cli::UsageError("Unknown command: " + topic);
      std::cout << cli::manual(app, sub);
      return cli::exit_ok;
    }
    auto start = [](const Common& c) { admin::setup_log(cli::log_level(c.log)); };
    if (migrate->parsed()) {
      start(migrate_args);
      return admin::or_die(admin::migrate(migrate_args.datadir));
    }
    for (auto [u, mode] : {std::pair{&user_add, admin::UserMod::Add}, std::pair{&user_update, admin::UserMod::Update}}) {
      if (!u->cmd->parsed()) continue;
      start(u->common);
      return admin::or_die(admin::user_mod(mode, u->common.datadir, u->args));
    }
    if (user_list.cmd->parsed()) {
      start(user_list.common);
      return admin::or_die(admin::user_list(user_list.common.datadir));
    }
    if (user_remove.cmd->parsed()) {
      start(user_remove.common);
      return admin::or_die(admin::user_remove(user_remove.common.datadir, user_remove.username));
    }
    if (user_disable.cmd->parsed()) {
      start(user_disable.common);
      return admin::or_die(admin::user_disable(user_disable.common.datadir, user_disable.username));
    }
    for (auto [n, mode] : {std::pair{&access_add, admin::Access::Add}, std::pair{&access_remove, admin::Access::Remove}}) {
      if (!n->cmd->parsed()) continue;
      start(n->common);
      return admin::or_die(admin::access_mod(mode, n->common.datadir, n->username, n->job));
    }
    if (job_remove->parsed()) {
      start(job_remove_args);
      return admin::or_die(admin::job_remove(job_remove_args.datadir, job_name));
    }
    if (verify_input_id->parsed()) {
      start(verify_input_id_args);
      return admin::or_die(admin::verify_input_id(verify_input_id_args.datadir));
    }
    if (verify_data_dir->parsed()) {
      start(verify_data_dir_args);
      return admin::or_die(admin::verify_data_dir(verify_data_dir_args.datadir));
    }
    if (verify_cache_dir->parsed()) {
      start(verify_cache_dir_args);
      return admin::or_die(admin::verify_cache_dir(verify_cache_dir_args.datadir, cachedir));
    }
    if (extract->parsed()) {
      start(extract_args);
      return admin::or_die(admin::extract_build(extract_args.datadir, build_uuid, dest));
    }
    for (VacuumCli* v : {&older_than, &except_latest, &except_latest_successful}) {
      if (!v->cmd->parsed()) continue;
      start(v->common);
      // The values passed their checks while the line was parsed.
      admin::Retention rule = admin::OlderThan{};
      if (v == &older_than) rule = admin::OlderThan{*admin::cutoff_of_string(v->value)};
      else if (v == &except_latest) rule = admin::ExceptLatest{*admin::latest_n_of_string(v->value)};
      else rule = admin::ExceptLatestSuccessful{*admin::latest_n_of_string(v->value)};
      return admin::or_die(admin::vacuum(v->common.datadir, {rule, v->platform, v->jobs}));
    }
    return cli::exit_ok;
  });
}
