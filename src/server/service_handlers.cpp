/*
 * Builds the small JSON answers of the service routes and the response helpers they share. Each
 * handler makes a JSON object from constants, the worker's configuration or the request counter,
 * writes it to text and passes it through json_response to body_response, which sets the status
 * and the content type.
 */
#include "server/service_handlers.hpp"

#include "types/json/value.hpp"
#include "types/json/writer.hpp"

namespace quorvane::server {

http::Response body_response(int status, std::string_view content_type, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.push_back({"content-type", std::string(content_type)});
  response.body = std::move(body);
  return response;
}

http::Response json_response(int status, std::string body) {
  return body_response(status, "application/json", std::move(body));
}

http::Response health_handler() {
  // Written once, on the first call; later calls from other worker threads read the same string,
  // and json_response gets a copy.
  static const std::string kBody = json::write(json::Object{
      {"service", "quorvane"}, {"status", "healthy"}, {"version", "0.1.0"}});
  return json_response(200, kBody);
}

http::Response models_handler(const AppState& state) {
  json::Object model{{"created", std::uint64_t{1700000000}},
                     {"id", state.config.llm.model},
                     {"object", "model"},
                     {"owned_by", "quorvane"}};
  json::Object body{{"data", json::Array{json::Value(std::move(model))}}, {"object", "list"}};
  return json_response(200, json::write(body));
}

// The counter is the one Server::run hands to every worker, so the number is not limited to the
// worker that answers.
http::Response stats_handler(const AppState& state) {
  // One read of the counter; the answer is built after it.
  const std::uint64_t processed = state.request_counter->load(std::memory_order_acquire);
  const auto& config = state.config;
  json::Object body{{"image_pipeline_enabled", config.image_pipeline.enabled},
                    {"local_llm", config.llm.endpoint},
                    {"requests_processed", processed},
                    {"tool_execution_enabled", config.tool_execution.enabled},
                    {"upstream", config.server.upstream_url}};
  return json_response(200, json::write(body));
}

}  // namespace quorvane::server
