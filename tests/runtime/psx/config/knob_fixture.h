// A fixture that starts the knobs over as if the process had just been launched with a given
// environment, and collects what they log.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel/config.h"
#include "brisel/cvar.h"
#include "brisel/log.h"
#include "support/scoped_env.h"

namespace kestrun::test {

class KnobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::detail::reset_logger_for_test();
    brisel::set_sink([this](brisel::Level, std::string_view line) {
      messages.emplace_back(line.substr(27));  // without "[<time stamp>] "
    });
    launch({});
  }

  void TearDown() override {
    launch({});
    brisel::detail::reset_logger_for_test();
  }

  // Puts back what the last launch changed, sets the variables (nullopt unsets), forgets cached
  // lookups and registers every knob again: its environment layer is read afresh and its
  // settings and runtime layers are emptied.
  void launch(const std::map<std::string, std::optional<std::string>>& variables) {
    while (!env.empty()) env.pop_back();  // restore in reverse
    for (const auto& [name, value] : variables) env.push_back(std::make_unique<ScopedEnv>(name, value));
    messages.clear();
    brisel::config::reset_cache();
    std::vector<brisel::cvar::VarBase*> vars;
    brisel::cvar::enumerate([&vars](brisel::cvar::VarBase& var) { vars.push_back(&var); });
    for (brisel::cvar::VarBase* var : vars) {
      var->clear(brisel::cvar::Layer::Settings);
      var->clear(brisel::cvar::Layer::Environment);
      var->clear(brisel::cvar::Layer::Runtime);
      brisel::cvar::register_var(*var);
    }
  }

  std::vector<std::string> messages;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

}  // namespace kestrun::test
