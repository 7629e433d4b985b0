#pragma once
// The status page served at GET /: one self-contained HTML document (styles and
// script inline, nothing fetched but /metrics), built into the binary.

#include <string_view>

namespace quorvane::metrics {

std::string_view status_page_html();

}  // namespace quorvane::metrics
