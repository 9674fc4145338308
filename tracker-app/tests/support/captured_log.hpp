#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tracker_core/logging.hpp"

namespace app_test {

// Collects the lines one log target logs while it lives, each as "<level><separator><message>"
// (for example "warning could not reach the server"). Make it before anything that logs there.
class CapturedLog {
  public:
    explicit CapturedLog(const std::string& target, std::string separator = " ")
        : logger_(tracker_core::logger(target)),
          sink_(std::make_shared<Sink>(std::move(separator))) {
        logger_->sinks().push_back(sink_);
    }
    ~CapturedLog() { std::erase(logger_->sinks(), sink_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }

    bool contains(std::string_view text) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }

  private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        explicit Sink(std::string separator) : separator_(std::move(separator)) {}
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) +
                             separator_ + std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

      private:
        const std::string separator_;
        std::vector<std::string> lines_;
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace app_test
