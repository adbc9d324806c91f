#pragma once
// The headers that keep what uploaders publish from running as the site:
// every answer says "nosniff"; artifacts that a browser would run (HTML,
// SVG, XML, JavaScript, anything unknown) are sandboxed; the server's own
// pages allow nothing but their styles, their theme script, images and the
// build page's visualisation frames, and may be framed only by the site.
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace vardek_web {

// The Content-Security-Policy of the server's pages: the theme script by
// its SHA-256, inline styles (the pages use style attributes), images from
// anywhere (READMEs show badges), forms and frames of the site; no other
// script, plugin, connection or base URL.
const std::string& page_policy();

// Sandboxes a download whose media type a browser would run or render as a
// document; raster images and PDF stay viewable (a sandbox breaks built-in
// viewers).
void add_artifact_headers(http::Response& res, std::string_view content_type);
// A visualisation frame: its scripts run, in a sandbox of a unique origin,
// and only the site may frame it.
void add_frame_headers(http::Response& res);
// A diffoscope report, written by another program from uploaded files: its
// inline styles and data: images show, nothing else loads and no script
// runs (a sandbox without scripts, of a unique origin); only the site may
// frame it.
void add_report_headers(http::Response& res);
// What every answer gets on its way out: "x-content-type-options: nosniff"
// and, for an HTML answer that set no policy of its own, page_policy() with
// "x-frame-options: SAMEORIGIN".
void add_security_headers(http::Response& res);

}  // namespace vardek_web
