#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tracker_core/http.hpp>
#include <tracker_core/result.hpp>

#include "config.hpp"

namespace portal {

enum class SummaryError {
    NotConfigured,  // no model is configured
    Failed,         // the model could not be reached, timed out or answered an error
    Unreadable,     // the model answered without a description
};

std::string_view summary_error_text(SummaryError error);

// Asks an OpenAI-compatible chat-completions endpoint to describe a WebP screenshot, sent as
// a data URL. The image is held only for the call and never logged.
class SummaryModel {
  public:
    SummaryModel(std::optional<AiConfig> config, std::chrono::milliseconds timeout);

    tracker_core::Result<std::string, SummaryError> describe(const std::string& webp_base64);

  private:
    std::optional<AiConfig> config_;
    std::unique_ptr<tracker_core::http::Client> client_;
};

// The description in a chat-completions answer: choices[0].message.content as text, trimmed;
// nullopt when the answer has none.
std::optional<std::string> description_of(const std::string& answer_body);

}  // namespace portal
