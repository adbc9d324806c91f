/*
 * Builds the arguments and shell command lines for the upload hooks and starts every hook without
 * waiting for it. execute_hooks computes the arguments once and logs them under the placeholder
 * name "hook". It then takes each hook from runnable_hooks and spawns one detached `sh -c` for it.
 * A hook that fails to start is only logged, so the result is success whether or not any hook ran.
 */
#include "model/hooks.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "model/layout.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"

namespace model {


std::vector<std::string> hook_arguments(const fs::path& datadir, std::string_view job_name, const base::Uuid& uuid,
                                        std::string_view platform, base::Ptime start, const representation::file& main_binary) {
  // The start time becomes fourteen zero-padded digits: four for the year, then two each for
  // month, day, hour, minute and second, with no separators.
  const base::DateTime t = base::to_date_time(start);
  return {
      fmt::format("--build-time={:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", t.year, t.month, t.day, t.hour, t.minute,
                  t.second),
      "--sha256=" + base::hex_encode(main_binary.sha256),
      fmt::format("--job={}", job_name),
      "--uuid=" + base::to_string(uuid),
      fmt::format("--platform={}", platform),
      "--cache-dir=" + cachedir(datadir).string(),
      "--data-dir=" + datadir.string(),
      "--main-binary-filepath=" + main_binary.filepath.string(),
      (datadir / artifact_path(main_binary)).string(),
  };
}

std::string hook_command_line(std::string_view hook, const std::vector<std::string>& arguments) {
  // Every piece is quoted, the hook path included, so `sh -c` sees each argument as one word
  // whatever spaces or shell characters it holds.
  std::string line = process::shell_quote(hook);
  for (const auto& a : arguments) {
    line += ' ';
    line += process::shell_quote(a);
  }
  return line;
}

std::vector<fs::path> runnable_hooks(const fs::path& configdir) {
  std::vector<fs::path> hooks;
  const fs::path folder = configdir / "upload-hooks";
  auto names = files::list_directory(folder.string());
  if (!names) return hooks;
  for (const std::string& name : *names) {
    const fs::path candidate = folder / name;
    struct stat st {};
    // An entry that cannot be examined (a dangling link) is no hook either.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // stat follows links, so a link to an executable .sh file counts. A file missing any one of
    // the owner, group or other execute bits does not.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111 && base::last_extension(name) == ".sh")
      hooks.push_back(candidate);
  }
  return hooks;
}

Result<void> execute_hooks(const fs::path& datadir, const fs::path& configdir, std::string_view job_name,
                           const base::Uuid& uuid, std::string_view platform, base::Ptime start,
                           const representation::file& main_binary) {
  const auto arguments = hook_arguments(datadir, job_name, uuid, platform, start, main_binary);
  logging::debug(log_source(), "executing hooks with {}", hook_command_line("hook", arguments));
  for (const auto& hook : runnable_hooks(configdir))
    if (auto started = process::spawn_detached({"sh", "-c", hook_command_line(hook.string(), arguments) + " &"});
        !started)
      logging::warn(log_source(), "Failed to start hook {}: {}", hook.string(), started.error());
  return {};
}

}  // namespace model
