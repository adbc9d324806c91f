#pragma once
// A data directory filled through the real server's upload endpoint, with
// vardek-db run on it as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/vardek_web_auth.hpp"
#include "platform/base/sha256.hpp"
#include "db/vardek_db.hpp"
#include "platform/base/hex.hpp"
#include "records/asn.hpp"
#include "tests/support/harness.hpp"

namespace db_store {

namespace fs = std::filesystem;

using base::sha256;

template <typename T>
T must(sqlite::Result<T> r) {
  if (!r) throw std::runtime_error(sqlite::describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// "_artifacts/<hh>/<hex>" of some contents, relative to the data directory.
inline std::string store_path(std::string_view contents) {
  const std::string hex = base::hex_encode(sha256(contents));
  return "_artifacts/" + hex.substr(0, 2) + "/" + hex;
}

// Minutes after 2024-01-01T00:00:00Z.
inline base::Ptime at(int minutes) { return *base::of_unix_seconds(1'704'067'200 + std::int64_t{minutes} * 60); }

// A build of `job` that ran from minute `start` to minute `finish`; it
// carries the given files, and a main binary when `binary` is not empty.
inline vardek::exec record(const std::string& job, int start, int finish, const std::string& binary,
                           std::vector<vardek::output_file> data = {}, const std::string& platform = "debian-12") {
  if (!binary.empty()) data.insert(data.begin(), {"bin/" + job, binary});
  return vardek::exec{
      .job = {.name = job, .platform = platform, .script = "#!/bin/sh\nbuild " + job + "\n"},
      .uuid = base::uuid_v4(),
      .console = {{1'250'000'000, "done"}, {0, "start"}},
      .start = at(start),
      .finish = at(finish),
      .result = binary.empty() ? vardek::execution_result{vardek::Exited{1}} : vardek::Exited{0},
      .data = std::move(data),
  };
}

class Store {
 public:
  harness::DataDir dir;

  // With `signing`, the server's key is made first (vardek-db key-generate),
  // so that the server signs the statement of every build it stores.
  explicit Store(bool signing = false) {
    auto info = vardek_web_auth::hash(vardek_web_auth::scrypt_params(1024), "alice", "secret", false);
    must(db_->exec(vardek_db::user::add, info.value()));
    if (signing) {
      auto made = harness::run({harness::binary("vardek-db"), "key-generate", "--configdir", dir.config});
      if (made.status != 0) throw std::runtime_error("key-generate failed: " + made.err);
    }
    server_ = std::make_unique<harness::Server>(dir);
  }

  // A server started again over the same directories.
  void restart() {
    server_.reset();
    server_ = std::make_unique<harness::Server>(dir);
  }

  // Uploads the record as alice; anything but 201 fails the test.
  base::Uuid upload(const vardek::exec& e) const {
    if (!server_) throw std::logic_error("the server was stopped");
    harness::RequestOptions opts{.method = "POST", .headers = {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}},
                                 .body = vardek::encode_exec(e)};
    auto r = server_->get("/upload", opts);
    if (r.status != 201) throw std::runtime_error("upload failed: " + std::to_string(r.status) + " " + r.body);
    return e.uuid;
  }

  // Stops the server, so that the data directory holds only what the
  // uploads left there.
  void stop() { server_.reset(); }

  // vardek-db COMMAND --datadir <data> ARGS...
  harness::Run tool(std::vector<std::string> args, const harness::RunOptions& opts = {}) const {
    args.insert(args.begin() + (args.front() == "vacuum" ? 2 : 1), {"--datadir", dir.data});
    args.insert(args.begin(), harness::binary("vardek-db"));
    return harness::run(args, opts);
  }

  void sql(const std::string& statement) const { must(db_->exec_sql(statement)); }
  std::int64_t count(const std::string& sql) const { return must(db_->find(sqlite::Find<std::int64_t>{sql})); }
  std::vector<std::string> texts(const std::string& sql) const {
    return must(db_->collect(sqlite::Collect<std::string>{sql}));
  }
  std::set<std::string> uuids() const {
    auto all = texts("SELECT uuid FROM build");
    return {all.begin(), all.end()};
  }
  sqlite::Connection& db() const { return *db_; }
  // The running server; fails the test once it was stopped.
  const harness::Server& server() const {
    if (!server_) throw std::logic_error("the server was stopped");
    return *server_;
  }

  bool exists(const std::string& rel) const { return fs::exists(dir.data + "/" + rel); }
  static std::string dir_of(const vardek::exec& e) { return e.job.name + "/" + base::to_string(e.uuid); }

 private:
  std::unique_ptr<sqlite::Connection> db_ = must(sqlite::Connection::open(dir.data + "/vardek.sqlite3", false));
  std::unique_ptr<harness::Server> server_;
};

// The lines of the tool's output that carry a level, in order.
inline std::vector<std::string> logged(const std::string& out, const std::string& level) {
  std::vector<std::string> lines;
  const std::string prefix = "vardek-db: [" + level + "] ";
  std::size_t begin = 0;
  while (begin < out.size()) {
    std::size_t end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(begin, end - begin);
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    begin = end + 1;
  }
  return lines;
}

}  // namespace db_store
