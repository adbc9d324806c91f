// vardek-db: the administrator's tool for the database file and the data
// directory. Each command is a sub-command; `help` shows the manuals.
#include <openssl/rand.h>

#include <iostream>
#include <tuple>
#include <utility>

#include "bin/db_tool.hpp"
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
    db_tool::UserModArgs args;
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
    auto start = [](const Common& c) { db_tool::setup_log(cli::log_level(c.log)); };
    if (migrate->parsed()) {
      start(migrate_args);
      return db_tool::or_die(db_tool::migrate(migrate_args.datadir));
    }
    for (auto [u, mode] : {std::pair{&user_add, db_tool::UserMod::Add}, std::pair{&user_update, db_tool::UserMod::Update}}) {
      if (!u->cmd->parsed()) continue;
      start(u->common);
      u->args.datadir = u->common.datadir;
      return db_tool::or_die(db_tool::user_mod(mode, u->args));
    }
    if (user_list.cmd->parsed()) {
      start(user_list.common);
      return db_tool::or_die(db_tool::user_list(user_list.common.datadir));
    }
    if (user_remove.cmd->parsed()) {
      start(user_remove.common);
      return db_tool::or_die(db_tool::user_remove(user_remove.common.datadir, user_remove.username));
    }
    if (user_disable.cmd->parsed()) {
      start(user_disable.common);
      return db_tool::or_die(db_tool::user_disable(user_disable.common.datadir, user_disable.username));
    }
    for (auto [n, mode] : {std::pair{&access_add, db_tool::Access::Add}, std::pair{&access_remove, db_tool::Access::Remove}}) {
      if (!n->cmd->parsed()) continue;
      start(n->common);
      return db_tool::or_die(db_tool::access_mod(mode, n->common.datadir, n->username, n->job));
    }
    return cli::exit_ok;
  });
}
