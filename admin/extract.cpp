/*
 * Turns a build UUID's text into its stored upload record and writes it to a file or to standard
 * output. The database connection opens first, so a missing database is reported before a
 * malformed UUID. The record is read with strict console parsing and without the job's current
 * README.
 */
#include "admin/extract.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string_view>

#include "admin/tool.hpp"
#include "model/read.hpp"
#include "platform/fs/fs.hpp"
#include "platform/base/uuid.hpp"

namespace admin {

model::Result<> extract_build(const std::string& datadir, const std::string& build_text,
                              const std::optional<std::string>& given_dest) {
  auto conn = VK_TRY(connect(datadir, false));
  const std::optional<base::Uuid> uuid = base::parse_uuid(build_text);
  if (!uuid) return model::message("bad uuid");
  const model::RecordOptions stored_alone{.current_readme = false, .strict_console = true};
  auto record = model::exec_of_build(datadir, *uuid, stored_alone, *conn);
  // Only NotFound is reworded here; any other failure of the read reaches VK_TRY below unchanged.
  if (!record && std::holds_alternative<model::NotFound>(record.error())) return model::message("build not found");
  const std::string encoded = VK_TRY(std::move(record));

  const std::string dest = given_dest.value_or(base::to_string(*uuid) + ".exec");
  if (dest == "-") return write_to_stdout(encoded);
  // Replaced whole: readers of dest see the old record or the new one.
  if (auto r = files::replace_file(dest, encoded); !r) return model::message(files::path_and_reason(r.error()));
  return {};
}

}  // namespace admin
