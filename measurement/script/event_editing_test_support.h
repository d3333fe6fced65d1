// An event editing component for the tests of served programs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "measurement/script/event_editing.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/test_support.h"

namespace script::testing {

// Event editing on a clock that never moves, so that only the instruction budget ends a program.
struct Editing {
  std::shared_ptr<APMPEventEditing> editing = [] {
    auto made = std::make_shared<APMPEventEditing>();
    made->runtime().setClockForTesting(frozenClock);
    return made;
  }();
  platform::Status load(const tree::Nodes& statements,
                        const std::vector<program::Activity>& activities) {
    return editing->loadProgram(*program::programWith(statements, activities));
  }
  // Loads `setup` with `callback` registered as the one edit callback, "r".
  platform::Status loadEdit(tree::Nodes setup, ValuePtr callback) {
    setup.push_back(program::Registrar("r", std::move(callback)));
    return load(setup, {{"r", {tree::CreateObject("type", "edit")}}});
  }
  // The event as the program left it; a failure to handle it fails the test.
  APMPEvent handle(const APMPEvent& event) {
    auto handled = editing->handleEvent(event);
    EXPECT_TRUE(handled.ok()) << (handled.ok() ? "" : handled.error().description);
    return editing->eventContext().outputEvent();
  }
};

}  // namespace script::testing
