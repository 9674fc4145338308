/*
 * Sends a screenshot to a chat-completions endpoint and reduces the JSON answer to one short text.
 * describe() builds and sends the request, then hands the body to description_of(); each way to
 * fail maps to a SummaryError, which summary_error_text() words for people.
 */
#include "summary_model.hpp"

#include <nlohmann/json.hpp>
#include <tracker_core/logging.hpp>

namespace portal {
namespace {

constexpr const char* kPrompt =
    "Describe in one or two short sentences what the person is working on in this screenshot. "
    "Do not quote personal data, passwords or message contents.";
// Upper bound in bytes, applied after trimming; the token limit in the request is a separate bound
// that the endpoint has to honour.
constexpr std::size_t kMaxDescription = 1000;

}  // namespace

std::string_view summary_error_text(SummaryError error) {
    switch (error) {
        case SummaryError::NotConfigured:
            return "screen summaries are not configured on this portal";
        case SummaryError::Failed:
            return "the summary model did not answer";
        case SummaryError::Unreadable:
            return "the summary model's answer could not be read";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new one is not handled.
    return "the summary failed";
}

SummaryModel::SummaryModel(std::optional<AiConfig> config, std::chrono::milliseconds timeout)
    : config_(std::move(config)) {
    // Without a configuration no client is built, and describe() answers NotConfigured before
    // touching either.
    if (config_) {
        client_ = std::make_unique<tracker_core::http::Client>(
            timeout, "failed to build the summary model's HTTP client");
    }
}

// Checks each level before indexing it, because operator[] on a const JSON value is undefined for
// a missing key. Malformed JSON gives nullopt, not an exception.
std::optional<std::string> description_of(const std::string& answer_body) {
    const auto answer = nlohmann::json::parse(answer_body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("choices") ||
        !answer["choices"].is_array() || answer["choices"].empty()) {
        return std::nullopt;
    }
    const auto& choice = answer["choices"][0];
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object())
        return std::nullopt;
    const auto& message = choice["message"];
    if (!message.contains("content") || !message["content"].is_string())
        return std::nullopt;
    std::string text = message["content"];
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::nullopt;
    // For "  ab \n" first is 2 and the last kept index is 3, so 3 - 2 + 1 = 2 characters remain.
    // Text of whitespace alone has already returned.
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (text.size() > kMaxDescription)
        text.resize(kMaxDescription);
    return text;
}

tracker_core::Result<std::string, SummaryError> SummaryModel::describe(
    const std::string& webp_base64) {
    if (!config_ || !client_)
        return tracker_core::err(SummaryError::NotConfigured);
    // A braced list becomes a JSON object only if every element is a pair starting with a string.
    // The extra braces around the message and around the two content parts therefore make arrays,
    // and removing a pair changes the JSON.
    const nlohmann::json body = {
        {"model", config_->model},
        {"max_tokens", 200},
        {"messages",
         {{{"role", "user"},
           {"content",
            {{{"type", "text"}, {"text", kPrompt}},
             {{"type", "image_url"},
              {"image_url", {{"url", "data:image/webp;base64," + webp_base64}}}}}}}}}};
    const std::string text = body.dump();
    tracker_core::http::Request req;
    req.method = "POST";
    req.url = config_->base_url + "/chat/completions";
    req.headers = {"Content-Type: application/json", "Authorization: Bearer " + config_->key};
    req.set_body(text);
    req.idempotent = false;
    const auto res = client_->send(req);
    const auto log = tracker_core::logger("portal::summary");
    // No HTTP answer at all, timeouts included; an answer with an error status is handled next.
    // Callers see Failed for both, and the log tells them apart.
    if (!res) {
        log->warn("the summary model could not be reached: {}", res.error().message());
        return tracker_core::err(SummaryError::Failed);
    }
    if (!res->success()) {
        log->warn("the summary model answered {}", res->status);
        return tracker_core::err(SummaryError::Failed);
    }
    auto description = description_of(res->body);
    if (!description)
        return tracker_core::err(SummaryError::Unreadable);
    return std::move(*description);
}

}  // namespace portal
