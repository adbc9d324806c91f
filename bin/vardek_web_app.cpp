// vardek-web: the system's defaults, the command line (web/options), then
// the server until the process is stopped.
#include <csignal>
#include <iostream>

#include "platform/cli/cli.hpp"
#include "platform/os/defaults.hpp"
#include "web/options.hpp"
#include "web/settings.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  vardek_web::register_log_sources();
  auto defaults = os::detect();
  if (!defaults) {
    std::cerr << "vardek-spool: " << defaults.error() << "\n";
    return 1;
  }
  CLI::App app{"Vardek web", "vardek-spool"};
  vardek_web::Options options{.datadir = defaults->datadir, .configdir = defaults->configdir};
  vardek_web::add_options(app, options);
  return cli::run(app, argc, argv, [&] { return vardek_web::serve(options); });
}
