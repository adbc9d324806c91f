/*
 * Turns each Error alternative into text and provides the model's two log sources. error_text
 * matches describe except for Msg, which it returns without the "error " prefix.
 */
#include "model/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace model {

std::string describe(const Error& e) {
  struct Printer {
    std::string operator()(const NotFound&) const { return "value not found in database"; }
    std::string operator()(const FileError& f) const { return "error reading file " + f.path; }
    std::string operator()(const Msg& m) const { return "error " + m.text; }
    std::string operator()(const NoSpace& m) const { return "error " + m.text; }
    std::string operator()(const Conflict& m) const { return "error " + m.text; }
    std::string operator()(const sqlite::Error& d) const { return sqlite::describe(d); }
  };
  // std::visit needs Printer to accept every alternative of Error, so adding an alternative
  // without an operator() here stops compilation.
  return std::visit(Printer{}, e);
}

std::string error_text(const Error& e) {
  if (const auto* m = std::get_if<Msg>(&e)) return m->text;
  return describe(e);
}

std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  // errno is read when this runs, so call it straight after the failing system call, before
  // anything else can change errno.
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

logging::Source& log_source() {
  // The source is looked up once, on the first call; the language makes initialising this local
  // static safe across threads.
  static logging::Source& s = logging::source("vardek-web.model", "Vardek-web model");
  return s;
}

logging::Source& server_log_source() {
  static logging::Source& s = logging::source("vardek-web", "Vardek-web");
  return s;
}

}  // namespace model
