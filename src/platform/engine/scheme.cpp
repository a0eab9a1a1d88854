/*
 * Builds URLs for the built-in pages' scheme and answers its requests. Each request path is looked
 * up in the context's asset table, and the asset is decompressed and returned with its MIME type.
 * HTML pages also get a Content-Security-Policy made from the production policy and the table's
 * script hashes. The engine keeps a raw pointer to the Context as callback data, so the Context
 * must outlive the web context.
 */
#include "platform/engine/scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/engine/assets.h"
#include "platform/app/context.h"

namespace lumora::platform {

std::string asset_url(const std::string& page) {
  // A page without a leading slash gets one; an empty page gives the root "/".
  std::string path = page.empty() || page.front() != '/' ? "/" + page : page;
  return std::string(ASSET_SCHEME) + "://" + ASSET_HOST + path;
}

namespace {

// Every failure is reported to the engine as a not-found error, whatever the message says.
void fail(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const Context*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A context without an asset table, or a request without a path (looked up as ""), ends as "no
  // built-in page".
  const Asset* asset = context->assets ? lookup(*context->assets, raw_path ? raw_path : "") : nullptr;
  if (!asset) return fail(request, "no built-in page");
  auto bytes = decompress(*asset);
  if (!bytes) return fail(request, bytes.error());

  // The GBytes copies the decompressed data, which is freed when serve returns. The stream keeps
  // its own reference, so both local references can be dropped.
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  g_object_unref(stream);

  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (is_html(*asset)) {
    std::string policy = policy_with_hashes(context->production_policy, context->assets->script_hashes);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, const Context& context) {
  // Cast only to fit the callback's data pointer; serve reads the Context through a const pointer.
  // No destroy notify is given, so nothing is freed when the scheme goes away.
  webkit_web_context_register_uri_scheme(web_context, ASSET_SCHEME, serve, const_cast<Context*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, ASSET_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ASSET_SCHEME);
}

}  // namespace lumora::platform
