// vardek-db: the administrator's tool for the database file and the data
// directory. Each command is a sub-command; `help` shows the manuals.
#include <openssl/rand.h>

#include <iostream>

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

  Common migrate_args;
  CLI::App* migrate = add_command(app, "migrate", "create database and add tables", migrate_args, defaults->datadir);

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
    if (migrate->parsed()) {
      db_tool::setup_log(cli::log_level(migrate_args.log));
      return db_tool::or_die(db_tool::migrate(migrate_args.datadir));
    }
    return cli::exit_ok;
  });
}
