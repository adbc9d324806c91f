/*
 * Writes a route's capture-conversion error to the url log source at debug level.
 */
#include "url/dispatch.hpp"

#include "platform/log/log.hpp"

namespace url {

void report_conversion_failure(const ConversionFailed& failure) {
  logging::debug(log_source(), "route converter raised exception: {}", failure.error);
}

}  // namespace url
