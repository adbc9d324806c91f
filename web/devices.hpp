#pragma once
// The server's devices besides the metrics reporter (web/metrics.hpp):
// resources created before the server listens and released when it stops.
#include <cstdint>

#include "platform/http/http.hpp"
#include "web/settings.hpp"

namespace vardek_web {

// Raised by the database device when the file is not ours or not current.
struct WrongVersion {
  std::int32_t application_id;
  std::int64_t version;
};

// The pool device: opens the pool on <datadir>/<database file> and checks the
// file's identity and version before anything is served; throws WrongVersion
// or std::runtime_error ("Error connecting to database: ...") otherwise.
// Draining the pool is its release.
http::Device database_device(ServerSettings& settings);

}  // namespace vardek_web
