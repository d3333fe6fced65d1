/*
 * Builds small script programs out of C++ expression helpers, loads them as event-editing programs
 * and checks what they do to events. Loading runs the top-level statements, which register named
 * callbacks, and then the activities, which give each callback its type and priority. Handling an
 * event runs the edit callbacks and the create callbacks, and leaves the output event and the
 * events to log in the event context, where the tests read them. One program serves many events,
 * so globals, registrations and memory carry over between them. Other tests cover node conversion,
 * the modules, and the budget, deadline and memory cap.
 */
#include "measurement/script/event_editing.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/script/event_editing_test_support.h"
#include "measurement/script/modules.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/runtime_entity_converter.h"
#include "measurement/script/unkeyed_hash_collisions.h"
#include "testing/child_process.h"

namespace {

using namespace script::tree;
using platform::Value;
using script::ErrorSlot;
using script::ValuePtr;
using script::program::entityFrom;
using script::program::programWith;
using script::program::Registrar;
using script::testing::Editing;

// Sets field 0, the kind, and nothing else. Tests fill the rest by index: field 1 takes the child
// nodes, field 2 the name of a kind 4 node and field 3 the text of a kind 1 node. A field left
// unset is how the tests get an incomplete node.
std::shared_ptr<APMPBRuntimeEntity> node(int32_t kind) {
  auto n = APMPBRuntimeEntity::initWithMessageInfo(nullptr);
  NANOSetInt32(n.get(), 0, kind);
  return n;
}

TEST(RuntimeEntityConverter, NodesBecomeValuesOrFailWithTheirCode) {
  auto text = node(1);
  NANOSetString(text.get(), 3, "abc");
  // Its child is a valid text, so the 14 can come only from the missing field 2.
  auto nameless = node(4);
  NANOSetArray(nameless.get(), 1, std::vector{text});
  // Starts as a complete statement whose arguments are then replaced by one node of kind 7. The
  // expected 12 is the code of that argument, so a child's failure has to surface from the
  // conversion of its parent.
  auto unknownArgument = entityFrom(Add(1, 2));
  NANOSetArray(unknownArgument.get(), 1, std::vector{node(7)});
  struct Case {
    std::shared_ptr<APMPBRuntimeEntity> node;
    std::string text;  // string form, or "<error N>"
  } cases[] = {
      {text, "abc"},
      {node(1), ""},  // no string reads as empty
      {node(2), "NaN"},
      {node(3), "false"},
      {entityFrom(script::booleanValue(true)), "true"},
      {node(7), "<error 12>"},
      {nameless, "<error 14>"},
      {unknownArgument, "<error 12>"},
  };
  for (const auto& c : cases) {
    // Each case needs its own slot, as a failure left from one case would be read as the result of
    // the next.
    ErrorSlot error;
    ValuePtr value = APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*c.node, error);
    // The slot is looked at first, and the value is turned into text only when the conversion
    // succeeded.
    std::string got = error.failed() ? "<error " + std::to_string(error.code()) + ">"
                                     : script::testing::text(value);
    EXPECT_EQ(got, c.text);
  }
  // A statement keeps its arguments unevaluated, and runs as built.
  ErrorSlot error;
  ValuePtr statement =
      APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entityFrom(Add(40, 2)), error);
  ASSERT_TRUE(statement->isStatement());
  EXPECT_EQ(script::testing::run({statement}).text(), "42");
}

TEST(RuntimeEntityConverter, DeeplyNestedTreesFailInsteadOfExhaustingTheStack) {
  // Such a chain can only be built in memory (decoding stops at 64 levels).
  auto root = node(4);
  NANOSetString(root.get(), 2, "0");
  auto current = root;
  std::shared_ptr<APMPBRuntimeEntity> chain = node(3);
  // Each pass makes the chain so far the only child of a new parent, so the kind 3 leaf ends up
  // 1200 levels below the node that is converted. Building it takes a loop and no recursion; it is
  // the conversion that has to stop on its way down.
  for (int i = 0; i < 1200; ++i) {
    auto parent = node(4);
    NANOSetString(parent.get(), 2, "59");
    NANOSetArray(parent.get(), 1, std::vector{chain});
    chain = parent;
  }
  ErrorSlot error;
  APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*chain, error);
  EXPECT_EQ(error.code(), script::kErrorLimitExceeded);
}

// Takes each value into the script, compares its string form there, and takes it out again. The
// two expectations differ on purpose: a list holding a null prints as "1,,x" but leaves with two
// elements, and a map entry whose value is null is gone on the way out. The integer key 5 comes
// back as the text "5".
TEST(RuntimeEntityConverter, PlainValuesRoundTrip) {
  APMPRuntime runtime;
  auto scope = runtime.getRunScope();
  struct Case {
    Value in;
    // For a numeric text this is compared with how its number would print: 1.5 prints as "1.5", so
    // "1.50" has to stay text, while "4.99" prints the same and leaves as a number.
    std::string text;          // string form in the script
    // Empty means that no value comes out at all, which is the case for null. Undefined is
    // different and leaves as an empty text, as checked after the loop.
    std::optional<Value> out;  // back out of the script
  } cases[] = {
      {Value(true), "true", Value(1.0)},
      {Value(int64_t{1}), "1", Value(1.0)},
      {Value("abc"), "abc", Value("abc")},
      // A numeric text leaves as its number unless the number prints differently.
      {Value("12"), "12", Value(12.0)},
      {Value("4.99"), "4.99", Value(4.99)},
      {Value("-3"), "-3", Value(-3.0)},
      {Value("007"), "007", Value("007")},
      {Value("1.50"), "1.50", Value("1.50")},
      {Value("+5"), "+5", Value("+5")},
      {Value(" 5"), " 5", Value(" 5")},
      {Value("1e3"), "1e3", Value("1e3")},
      {Value("-0"), "-0", Value("-0")},
      {Value(""), "", Value("")},
      {Value(std::nan("")), "NaN", Value("NaN")},
      {Value(), "null", std::nullopt},
      {Value{{Value(int64_t{5}), Value("five")}, {Value("gone"), Value()}}, "[object Object]",
       Value{{Value("5"), Value("five")}}},
      {Value::list({Value(int64_t{1}), Value(), Value("x")}), "1,,x",
       Value::list({Value(1.0), Value("x")})},
  };
  for (const auto& c : cases) {
    ErrorSlot error;
    ValuePtr value = APMPRuntimeEntityConverter::runtimeValueFromNSObject(c.in, scope, error);
    ASSERT_FALSE(error.failed()) << c.in.description();
    EXPECT_EQ(script::testing::text(value), c.text);
    auto out = APMPRuntimeEntityConverter::objectFromRuntimeValue(value, error);
    ASSERT_FALSE(error.failed());
    EXPECT_EQ(out.has_value(), c.out.has_value()) << c.in.description();
    // Both sides must hold a value before they are dereferenced; a mismatch in presence has been
    // reported by the expectation before.
    if (out && c.out) {
      EXPECT_EQ(*out, *c.out) << c.in.description();
    }
  }
  ErrorSlot error;
  EXPECT_EQ(APMPRuntimeEntityConverter::objectFromRuntimeValue(script::undefinedValue(), error),
            Value(""));
  APMPRuntimeEntityConverter::runtimeValueFromNSObject(Value(platform::Bytes{1}), scope, error);
  EXPECT_EQ(error.code(), script::kErrorUnsupportedObject);
  // A slot of its own, because the one above already holds the failure of the bytes value and
  // would make this check pass whatever the conversion did.
  ErrorSlot controlError;
  APMPRuntimeEntityConverter::objectFromRuntimeValue(APMPControlValue::breakValue(), controlError);
  EXPECT_TRUE(controlError.failed());
}

// ---- Event editing ----

Value params(std::initializer_list<std::pair<const Value, Value>> entries) {
  return Value(entries);
}

// An edit callback that renames the event to `name` and answers `result`.
ValuePtr renameTo(const char* name, Node result) {
  // The rename runs before the result is evaluated, so by the time the callback answers 2 or -1
  // there is a change to take back.
  return Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", name), Return(result));
}

// The first callback renames the event and answers the row's result; the second always adds
// "seen". With the answer 2 the name goes back to "level_complete" while "seen" is still added,
// which shows that discarding is done per callback and not for the whole event.
TEST(EventEditing, AnEditKeepsItsChangesUnlessItAnswersTwoMinusOneOrNoNumber) {
  struct Case {
    Node result;
    // The text "0" is not kept although the number 0 is: the answer has to be a number, and a
    // numeric text does not count as one.
    bool kept;
  } cases[] = {{0, true}, {1, true}, {2, false}, {-1, false}, {"0", false}, {Undefined(), false}};
  for (const auto& c : cases) {
    Editing e;
    // A later callback still runs after a discarded one.
    ASSERT_TRUE(
        e.load({Registrar("first", renameTo("renamed", c.result)),
                Registrar("second", Fn("cb", CreateArray("e"),
                                       Method(Get("e"), "setParamValue", "seen", 1), Return(0)))},
               {{"first", {CreateObject("type", "edit", "priority", 1)}},
                {"second", {CreateObject("type", "edit", "priority", 2)}}})
            .ok());
    APMPEvent out = e.handle(APMPEvent("level_complete", 10, params({{"level", int64_t{3}}})));
    EXPECT_EQ(out.name(), c.kept ? "renamed" : "level_complete");
    ASSERT_TRUE(out.parameterForName("seen"));
    // Holds in every row, also where the rename was discarded, since the "seen" of the second
    // callback is an edit by itself.
    EXPECT_TRUE(e.editing->hasEdits());
  }
}

TEST(EventEditing, RemovingAParameterIsAnEdit) {
  Editing e;
  ASSERT_TRUE(e.load({Registrar("strip",
                                Fn("cb", CreateArray("e"),
                                   Method(Get("e"), "setParamValue", "level", Null()), Return(1)))},
                     {{"strip", {CreateObject("type", "edit")}}})
                  .ok());
  // Setting a parameter to null takes it out of the event, so "level" must be absent afterwards
  // and not present with a null value.
  APMPEvent out = e.handle(APMPEvent("level_complete", 10, params({{"level", int64_t{3}}})));
  EXPECT_FALSE(out.hasParameterName("level"));
  EXPECT_TRUE(e.editing->hasEdits());
  // The same event with nothing left to strip is unchanged.
  e.handle(APMPEvent("level_complete", 10, params({})));
  // The flag speaks of the latest event alone. The one before was edited, so this would fail if
  // the flag were carried over or if removing an absent parameter counted as a change.
  EXPECT_FALSE(e.editing->hasEdits());
}

TEST(EventEditing, TheNativesReadAndWriteTheEventAsEditedSoFar) {
  // Each callback first renames the event and sets "size", then stores what `read` answers in
  // the "seen" parameter.
  struct Case {
    // Evaluated as an argument of the last setParamValue call, hence after the rename and the new
    // "size" and before "seen" exists.
    Node read;
    // The size is set to 4.7 but reads as 4, because the event came with the integer 3 and the
    // parameter keeps that type. An absent parameter reads as null, whose typeof is "object", and
    // the true from comparing it with null leaves the script as 1.0. Both setters answer the value
    // they were given.
    Value seen;
  } cases[] = {
      {Method(Get("e"), "getEventName"), Value("renamed")},
      {Method(Get("e"), "getParamValue", "size"), Value(4.0)},
      {Typeof(Method(Get("e"), "getParamValue", "absent")), Value("object")},
      {Equals(Method(Get("e"), "getParamValue", "absent"), Null()), Value(1.0)},
      {Method(Get("e"), "getTimestamp"), Value(12.0)},
      {Method(Get("e"), "setParamValue", "other", "kept"), Value("kept")},
      {Method(Get("e"), "setEventName", "again"), Value("again")},
      {GetProperty(Method(Get("e"), "getParams"), "size"), Value(4.0)},
  };
  for (const auto& c : cases) {
    Editing e;
    ASSERT_TRUE(
        e.load(
             {Registrar("r", Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "renamed"),
                                Method(Get("e"), "setParamValue", "size", 4.7),
                                Method(Get("e"), "setParamValue", "seen", c.read), Return(0)))},
             {{"r", {CreateObject("type", "edit")}}})
            .ok());
    APMPEvent out = e.handle(APMPEvent("level_start", 12, params({{"size", int64_t{3}}})));
    ASSERT_TRUE(out.parameterForName("seen"));
    EXPECT_EQ(*out.parameterForName("seen"), c.seen) << c.seen.description();
  }
  // A name of undefined or null is refused with 10: the callback fails and the event is unedited.
  for (Node name : {Node(Undefined()), Node(Null())}) {
    Editing e;
    ASSERT_TRUE(e.load({Registrar("r", Fn("cb", CreateArray("e"),
                                          Method(Get("e"), "setEventName", name), Return(0)))},
                       {{"r", {CreateObject("type", "edit")}}})
                    .ok());
    // Calls the editing object directly, as the test needs the error and not just the output
    // event.
    auto handled = e.editing->handleEvent(APMPEvent("level_start", 12, params({})));
    ASSERT_FALSE(handled.ok());
    EXPECT_EQ(handled.error().code, script::kErrorArgumentKind);
    EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_start");
  }
}

TEST(EventEditing, NativesCalledWrongFailTheCallbackWithTheirCode) {
  // Each callback renames the event first; its failure leaves the event as it came.
  auto logger = [](Nodes arguments) {
    // Fetches the logger into the global "log", which the program declares at load, and then calls
    // it with the row's arguments. Those arguments are evaluated inside the callback, so a failing
    // one ends the event there.
    return ExpressionList(Assign("log", Call("require", {"internal.eventLogger"})),
                          Call("log", arguments));
  };
  struct Case {
    ValuePtr call;
    // A wrong number of arguments, an argument without a string or number form and one of the
    // wrong kind each have their own code. Setting a property on null fails while the argument is
    // being evaluated, so that code is reported and not one from the logger. In the last row the
    // count is right, but 5 stands where the parameter map belongs.
    int code;
  } cases[] = {
      {Method(Get("e"), "getEventName", 1), script::kErrorArgumentCount},
      {Method(Get("e"), "getParamValue"), script::kErrorArgumentCount},
      {Method(Get("e"), "getParamValue", Break()), script::kErrorNoStringForm},
      {Method(Get("e"), "getParams", 1), script::kErrorArgumentCount},
      {Method(Get("e"), "getTimestamp", 1), script::kErrorArgumentCount},
      {Method(Get("e"), "setEventName"), script::kErrorArgumentCount},
      {Method(Get("e"), "setEventName", Break()), script::kErrorNoStringForm},
      {Method(Get("e"), "setParamValue", "size"), script::kErrorArgumentCount},
      {Method(Get("e"), "setParamValue", Break(), 1), script::kErrorNoStringForm},
      {logger({"made", 1}), script::kErrorArgumentCount},
      {logger({SetProperty(Null(), "x", 1), 1, CreateObject()}), script::kErrorPropertyOfNothing},
      {logger({Break(), 1, CreateObject()}), script::kErrorNoStringForm},
      {logger({"made", Break(), CreateObject()}), script::kErrorNoNumberForm},
      {logger({"made", 1, 5}), script::kErrorArgumentKind},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The rows carry no description, so the index is what tells a failing one apart.
    SCOPED_TRACE(i);
    Editing e;
    ASSERT_TRUE(e.load({Var("log"), Registrar("r", Fn("cb", CreateArray("e"),
                                                      Method(Get("e"), "setEventName", "renamed"),
                                                      cases[i].call, Return(0)))},
                       {{"r", {CreateObject("type", "edit")}}})
                    .ok());
    auto handled = e.editing->handleEvent(APMPEvent("level_start", 12, params({})));
    ASSERT_FALSE(handled.ok());
    EXPECT_EQ(handled.error().code, cases[i].code);
    EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_start");
    // The logger rows fail in the middle of creating an event, and nothing half made may stay
    // behind.
    EXPECT_FALSE(e.editing->hasCreatedEvents());
  }
}

TEST(EventEditing, CallbacksRunInPriorityOrderAndTakenPrioritiesQueueBehind) {
  // Each callback appends its mark to the "trail" parameter.
  auto mark = [](const char* m) {
    // Reads the trail, adds its own letter and writes it back, so the final text spells the order
    // in which the callbacks ran. This works only if each callback sees the edits of the ones
    // before it.
    return Fn("cb", CreateArray("e"),
              Method(Get("e"), "setParamValue", "trail",
                     Add(Method(Get("e"), "getParamValue", "trail"), m)),
              Return(0));
  };
  // No int32_t lies above this one, so a callback that finds it taken cannot be moved to the next
  // number and has to queue behind in another way.
  const int32_t max = std::numeric_limits<int32_t>::max();
  Editing e;
  ASSERT_TRUE(
      e.load({Registrar("a", mark("a")), Registrar("b", mark("b")), Registrar("c", mark("c")),
              Registrar("d", mark("d")), Registrar("x", mark("x")), Registrar("y", mark("y")),
              Registrar("z", mark("z"))},
             {{"a", {CreateObject("type", "edit", "priority", max)}},
              // Without a priority: 1000, between 999 and 1001.
              {"z", {CreateObject("type", "edit", "priority", 1001)}},
              {"b", {CreateObject("type", "edit")}},
              {"y", {CreateObject("type", "edit", "priority", 999)}},
              // Taken twice at the largest priority: still after every other.
              {"c", {CreateObject("type", "edit", "priority", max)}},
              {"d", {CreateObject("type", "edit", "priority", max)}},
              {"x", {CreateObject("type", "edit", "priority", -5)}}})
          .ok());
  // The trail comes with the event as an empty text, so that the first callback already has a text
  // to append to.
  APMPEvent out = e.handle(APMPEvent("checkout_step", 1, params({{"trail", ""}})));
  // Priorities -5, 999, 1000 by default and 1001 give x, y, b, z. Then a, c and d share the
  // largest priority and run in the order of their registration.
  EXPECT_EQ(out.parameterForName("trail")->asString(), "xybzacd");
}

TEST(EventEditing, LoadingFailsWithTheEditingCodes) {
  auto noop = Fn("cb", CreateArray("e"), Return(0));
  struct Case {
    Nodes statements;
    std::vector<script::program::Activity> activities;
    // The code alone does not identify a failure: 7 appears in two rows, once for an activity
    // naming nothing registered and once for a method called on null by the script itself. The
    // domain tells them apart.
    std::string domain;
    // In order: options without a type, an unknown type, a program returning at top level, options
    // that are no map (the sum is the number 3), an unregistered name, and a failing script.
    int code;
  } cases[] = {
      {{Registrar("r", noop)}, {{"r", {CreateObject("priority", 3)}}}, APMPEErrorDomain, 2},
      {{Registrar("r", noop)}, {{"r", {CreateObject("type", "merge")}}}, APMPEErrorDomain, 3},
      {{Return(1)}, {}, APMPEErrorDomain, 5},
      {{Registrar("r", noop)}, {{"r", {Add(1, 2)}}}, APMPEErrorDomain, 6},
      {{Registrar("r", noop)}, {{"missing", {CreateObject("type", "edit")}}}, APMPEErrorDomain, 7},
      {{Method(Null(), "missing")}, {}, APMPErrorDomain, 7},
  };
  for (const auto& c : cases) {
    Editing e;
    auto loaded = e.load(c.statements, c.activities);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().domain, c.domain);
    EXPECT_EQ(loaded.error().code, c.code);
  }
  // A program without activities loads and leaves every event alone.
  Editing e;
  // Having no activities is no error, unlike the rows above. Nothing is registered, so handling an
  // event has nothing to run.
  ASSERT_TRUE(e.load({Var("unused")}, {}).ok());
  e.handle(APMPEvent("level_complete", 1.5, params({{"level", int64_t{1}}})));
  EXPECT_FALSE(e.editing->hasEdits());
  EXPECT_FALSE(e.editing->hasCreatedEvents());
}

TEST(EventEditing, TheThousandAndFirstCallbackIsRefused) {
  Editing e;
  auto noop = Fn("cb", CreateArray("e"), Return(0));
  auto loaded =
      e.load({Registrar("r", noop)}, {{"r", {CreateObject("type", "edit")}}, {"many", {}}});
  ASSERT_TRUE(loaded.ok());
  // Loading registered one callback already, so the 999 passes from 1 to 999 bring the total to
  // 1000. Each of these must still be accepted.
  for (int i = 1; i < 1000; ++i) {
    ASSERT_TRUE(e.editing
                    ->registerRuleWithName(u"r",
                                           [&] {
                                             auto map = std::make_shared<APMPMapValue>();
                                             // Alternates between the types, 500 edit and 499
                                             // create, so the limit has to hold for both together.
                                             // Counted per type, neither would be near 1000 and
                                             // the next registration would pass.
                                             map->setValue(APMPStringValue::make(std::string_view(
                                                               i % 2 ? "edit" : "create")),
                                                           u"type");
                                             return map;
                                           }())
                    .ok());
  }
  // The same kind of options that were accepted a moment ago, so the refusal can come only from
  // the count.
  auto options = std::make_shared<APMPMapValue>();
  options->setValue(APMPStringValue::make(std::string_view("edit")), u"type");
  auto refused = e.editing->registerRuleWithName(u"r", options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().domain, APMPEErrorDomain);
  EXPECT_EQ(refused.error().code, 4);
}

TEST(EventEditing, CreatedEventsFollowTheInputTypesAndWholeSeconds) {
  auto logNew = [](Node timestamp) {
    // The companion event carries one parameter for each conversion: a numeric text, a number, a
    // number with no counterpart in the input, and a null.
    return Fn("cb", CreateArray("e"), Var("log"),
              Assign("log", Call("require", {"internal.eventLogger"})),
              Call("log", {"companion", timestamp,
                           CreateObject("count", "12", "label", 7, "fresh", 2.5, "gone", Null())}));
  };
  struct Case {
    Node timestamp;
    // The fraction is cut towards zero: 1.75 gives 1, and -1.5 gives -1 where rounding down would
    // give -2.
    double expected;
  } cases[] = {{Method(Get("e"), "getTimestamp"), 1.0}, {-1.5, -1.0}};
  for (const auto& c : cases) {
    Editing e;
    ASSERT_TRUE(
        e.load({Registrar("r", logNew(c.timestamp))}, {{"r", {CreateObject("type", "create")}}})
            .ok());
    e.handle(APMPEvent("level_complete", 1.75, params({{"count", int64_t{3}}, {"label", "text"}})));
    ASSERT_TRUE(e.editing->hasCreatedEvents());
    // Creating events leaves the input event alone, so the two flags are independent.
    EXPECT_FALSE(e.editing->hasEdits());
    const auto& created = e.editing->eventContext().eventsToLog();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].name(), "companion");
    EXPECT_EQ(created[0].timestamp(), c.expected);
    // A numeric text leaves as a number, here one of the input's integer type; a number named
    // like a text parameter becomes text.
    EXPECT_EQ(*created[0].parameterForName("count"), Value(int64_t{12}));
    // Checks the type as well as the value, since the text "12" has to take the integer type of
    // the input's "count" of 3 and not the floating type of a plain script number.
    EXPECT_TRUE(created[0].parameterForName("count")->isInt());
    EXPECT_EQ(*created[0].parameterForName("label"), Value("7"));
    // The input has no "fresh", so there is no type to follow and 2.5 keeps its fraction.
    EXPECT_EQ(*created[0].parameterForName("fresh"), Value(2.5));
    EXPECT_FALSE(created[0].hasParameterName("gone"));
  }
}

TEST(EventEditing, CreatedEventsBelongToTheirEventAndTakeTheInputsTypes) {
  // The edit removes "level"; for checkout_step the create callback logs a companion whose
  // "level" is 2.5.
  auto edit =
      Fn("cb", CreateArray("e"), Method(Get("e"), "setParamValue", "level", Null()), Return(0));
  // Does nothing for events of other names, which lets one loaded program go through events with
  // and without a companion. It has no return statement, as the events it logs do not depend on
  // its answer.
  auto create = Fn("cb", CreateArray("e"),
                   If(Equals(Method(Get("e"), "getEventName"), "checkout_step"),
                      Quote(Var("log"), Assign("log", Call("require", {"internal.eventLogger"})),
                            Call("log", {"companion", 1, CreateObject("level", 2.5)}))));
  // One program for all rows, and their order matters: the second event creates nothing right
  // after one that did, so a list that was not emptied between events would show up there.
  Editing e;
  ASSERT_TRUE(e.load({Registrar("edit", edit), Registrar("create", create)},
                     {{"edit", {CreateObject("type", "edit")}},
                      {"create", {CreateObject("type", "create")}}})
                  .ok());
  struct Case {
    APMPEvent event;
    // True when the event was edited, when something was created, or both. The last row has only
    // the created event and still answers true.
    bool changed;                // what handling answers
    bool edited;                 // hasEdits
    // In the first row 2.5 becomes the integer 2, as the type comes from the event as it arrived,
    // with its integer 3, and not from the edited one, which has no "level" left. In the last row
    // no "level" came in, so 2.5 stays.
    std::optional<Value> level;  // the companion's "level", none without a companion
  } cases[] = {
      // Typed after the input's integer "level", though the edit removed it.
      {APMPEvent("checkout_step", 5, params({{"level", int64_t{3}}})), true, true,
       Value(int64_t{2})},
      // Nothing is created for this event, whatever the one before created.
      {APMPEvent("level_start", 6, params({})), false, false, std::nullopt},
      // A created event alone is a change.
      {APMPEvent("checkout_step", 7, params({})), true, false, Value(2.5)},
  };
  for (const auto& c : cases) {
    auto handled = e.editing->handleEvent(c.event);
    ASSERT_TRUE(handled.ok());
    EXPECT_EQ(*handled, c.changed) << c.event.timestamp();
    EXPECT_EQ(e.editing->hasEdits(), c.edited) << c.event.timestamp();
    const auto& created = e.editing->eventContext().eventsToLog();
    ASSERT_EQ(created.size(), c.level ? 1u : 0u) << c.event.timestamp();
    EXPECT_EQ(e.editing->hasCreatedEvents(), c.level.has_value());
    if (c.level) {
      ASSERT_TRUE(created[0].parameterForName("level"));
      EXPECT_EQ(*created[0].parameterForName("level"), *c.level) << c.event.timestamp();
      // Compares the number type separately, so that the integer 2 and the floating 2.0 cannot
      // pass for one another.
      EXPECT_EQ(created[0].parameterForName("level")->isInt(), c.level->isInt());
    }
  }
}

TEST(EventEditing, NumbersKeepTheParameterTypeTheyReplace) {
  struct Case {
    const char* name;
    // A null stands for a parameter the event does not have, and is passed to the function as a
    // null pointer.
    Value current;
    Value set;
    // An integer parameter stays one, so 4.9 over 3 gives 4, and a text parameter turns 8.0 into
    // "8". "_internal" keeps the 3 it had. "_err", "_el" and "_syn" come out as integers even
    // where the current value is 2.5 or absent. Fractions are cut towards zero, so -3.9 gives -3.
    Value stored;
  } cases[] = {
      {"level", Value(int64_t{3}), Value(4.9), Value(int64_t{4})},
      {"_internal", Value(int64_t{3}), Value(4.9), Value(int64_t{3})},
      {"_err", Value(2.5), Value(4.9), Value(int64_t{4})},
      {"score", Value(2.5), Value(4.0), Value(4.0)},
      {"code", Value("007"), Value(8.0), Value("8")},
      {"code", Value("007"), Value("008"), Value("008")},
      {"new_one", Value(), Value(4.5), Value(4.5)},
      {"_el", Value(), Value(2.7), Value(int64_t{2})},
      // A boolean is a number of integer type.
      {"opted_in", Value(true), Value(4.9), Value(int64_t{4})},
      {"_syn", Value(), Value(-3.9), Value(int64_t{-3})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMPNormalizedParameter(c.name, c.current.isNull() ? nullptr : &c.current, c.set),
              c.stored)
        << c.name;
  }
}

// The script reads "007" and sets the very same text. As 7 would print as "7", the text must not
// leave as a number, and the event ends up equal to the one that came in.
TEST(EventEditing, ANumericTextSurvivesAnEditUnchanged) {
  Editing e;
  ASSERT_TRUE(e.load({Registrar("r", Fn("cb", CreateArray("e"),
                                        Method(Get("e"), "setParamValue", "code",
                                               Method(Get("e"), "getParamValue", "code")),
                                        Return(0)))},
                     {{"r", {CreateObject("type", "edit")}}})
                  .ok());
  APMPEvent out = e.handle(APMPEvent("checkout_step", 3, params({{"code", "007"}})));
  EXPECT_EQ(*out.parameterForName("code"), Value("007"));
  // The callback did call the setter, so edits are judged by comparing the result with the input
  // and not by whether a native was called.
  EXPECT_FALSE(e.editing->hasEdits());
}

TEST(EventEditing, ACollectionNeverEmptiesWhatTheProgramCanStillReach) {
  // Each program keeps a value where only a module, a native or the event natives hold it,
  // and every event's callback reads it back into the "seen" parameter.
  struct Case {
    const char* where;
    Nodes setup;    // top-level statements
    // Null in the rows where the setup has stored the value already. The row on the event natives
    // has to do it here, as they exist only while a callback runs; it stores them on the first
    // event and finds them defined on the later ones.
    ValuePtr keep;  // run by the callback before the read (may be nothing)
    // Goes through the place that holds the value, down to a length, a property or a function's
    // answer. A container that had been emptied would give something other than the expected
    // number.
    ValuePtr read;  // the callback's reading
    Value expected;
  } cases[] = {
      {"a property of the module loader",
       {SetProperty(Get("require"), "keep", CreateObject("a", 1))},
       Null(),
       GetProperty(GetProperty(Get("require"), "keep"), "a"),
       Value(1.0)},
      {"a property of a module",
       {SetProperty(Call("require", {"internal.platform"}), "list", CreateArray(1, 2, 3))},
       Null(),
       GetProperty(GetProperty(Call("require", {"internal.platform"}), "list"), "length"),
       Value(3.0)},
      {"a module kept in a global",
       {Var("platform"), Assign("platform", Call("require", {"internal.platform"})),
        SetProperty(Get("platform"), "list", CreateArray(1, 2, 3))},
       Null(),
       GetProperty(GetProperty(Get("platform"), "list"), "length"),
       Value(3.0)},
      {"a function on the module loader",
       {SetProperty(Get("require"), "answer", Fn("answer", CreateArray(), Return(42)))},
       Null(),
       Method(Get("require"), "answer"),
       Value(42.0)},
      {"the first event's natives kept in a global",
       {Var("kept")},
       If(Equals(Typeof(Get("kept")), "undefined"),
          Quote(Assign("kept", Get("e")), SetProperty(Get("kept"), "store", CreateArray(1, 2, 3)))),
       GetProperty(GetProperty(Get("kept"), "store"), "length"),
       Value(3.0)},
      {"a return value kept in a global array, read back through a function",
       {Var("box"), Assign("box", CreateArray()),
        SetProperty(Get("box"), 0, Return(CreateObject("a", CreateArray(1, 2, 3)))), Var("unbox"),
        Assign("unbox", Fn("unbox", CreateArray(), GetProperty(Get("box"), 0)))},
       Null(),
       GetProperty(GetProperty(Call("unbox"), "a"), "length"),
       Value(3.0)},
  };
  for (const auto& c : cases) {
    ValuePtr callback = Fn("cb", CreateArray("e"), c.keep,
                           Method(Get("e"), "setParamValue", "seen", c.read), Return(0));
    Editing e;
    ASSERT_TRUE(e.loadEdit(c.setup, callback).ok()) << c.where;
    // The first event alone proves little, as the values are new. The later ones show that they
    // are still whole after earlier events have ended.
    for (int event = 0; event < 4; ++event) {
      APMPEvent out = e.handle(APMPEvent("level_complete", 1, params({})));
      ASSERT_TRUE(out.parameterForName("seen")) << c.where;
      EXPECT_EQ(*out.parameterForName("seen"), c.expected) << c.where << ", event " << event;
    }
  }
}

TEST(EventEditing, TheEventNativesAreNoPropertiesOfTheirObject) {
  // The callback's argument answers its natives, yet shows no property: a key count of 0, no
  // own "getEventName", and stored as a parameter it is an empty dictionary.
  auto inspect = Fn(
      "cb", CreateArray("e"), Var("keys"), Assign("keys", 0),
      ForIn("key", Get("e"), Quote(Assign("keys", Add(Get("keys"), 1)))),
      Method(Get("e"), "setParamValue", "keys", Get("keys")),
      Method(Get("e"), "setParamValue", "own", Method(Get("e"), "hasOwnProperty", "getEventName")),
      Method(Get("e"), "setParamValue", "copy", Get("e")),
      // A property of the same name does not take the native's place.
      SetProperty(Get("e"), "getEventName", Fn("fake", CreateArray(), Return("x"))),
      Method(Get("e"), "setParamValue", "name", Method(Get("e"), "getEventName")), Return(0));
  Editing e;
  ASSERT_TRUE(e.load({Registrar("r", inspect)}, {{"r", {CreateObject("type", "edit")}}}).ok());
  APMPEvent out = e.handle(APMPEvent("level_complete", 1, params({})));
  // The loop over the argument's keys never ran, so the counter is still the 0 it started with.
  EXPECT_EQ(*out.parameterForName("keys"), Value(0.0));
  // This is the false from hasOwnProperty, which leaves the script as the number 0.
  EXPECT_EQ(*out.parameterForName("own"), Value(0.0));
  EXPECT_EQ(*out.parameterForName("copy"), Value::map());
  // The script has put its own "getEventName" on the object, which answers "x". Getting the real
  // name shows that the native is looked up before the properties.
  EXPECT_EQ(*out.parameterForName("name"), Value("level_complete"));
}

TEST(EventEditing, ANumericConfigurationValueIsSetAsANumber) {
  // The configuration module answers only strings; a parameter set from it is a number when
  // the text is one, and stays text where the number would print differently.
  APMRemoteConfigEventEditingModules modules;
  modules.settingValue = [](const std::string& key) {
    if (key == "price") return Value("4.99");
    if (key == "limit") return Value("12");
    if (key == "code") return Value("007");
    // A null value means the key is not set, in which case getValue would answer its second
    // argument, here "none". The three names used below are all set.
    return Value();
  };
  auto set = [](const char* name) {
    // The setting and the parameter have the same name, so each value passes from the
    // configuration into the event under one key.
    return Method(Get("e"), "setParamValue", name,
                  Method(Call("require", {"internal.remoteConfig"}), "getValue", name, "none"));
  };
  auto program = programWith({Registrar("r", Fn("cb", CreateArray("e"), set("price"), set("limit"),
                                                set("code"), Return(0)))},
                             {{"r", {CreateObject("type", "edit")}}});
  // Uses the loader itself, because the configuration module gets its values from the modules
  // passed in here.
  auto loaded = APMPEventEditingLoader().loadProgram(*program, modules);
  ASSERT_TRUE(loaded.ok());
  auto editing = std::dynamic_pointer_cast<APMPEventEditing>(*loaded);
  ASSERT_TRUE(editing->handleEvent(APMPEvent("purchase", 1, params({}))).ok());
  const APMPEvent& out = editing->eventContext().outputEvent();
  EXPECT_EQ(*out.parameterForName("price"), Value(4.99));
  // 4.99 equals the number it prints as and so becomes a double. "007" fails that test and stays
  // text, as checked last.
  EXPECT_TRUE(out.parameterForName("price")->isDouble());
  EXPECT_EQ(*out.parameterForName("limit"), Value(12.0));
  EXPECT_EQ(*out.parameterForName("code"), Value("007"));
}

// Each unequal row differs from the base in one thing: the number type, text instead of number,
// the timestamp, the name, or a missing parameter. An integer 3 replaced by 3.0 therefore counts
// as an edit.
TEST(EventEditing, EventEqualityTellsIntegersFromFloats) {
  APMPEvent base("level_complete", 5, params({{"level", int64_t{3}}}));
  struct Case {
    APMPEvent other;
    bool equal;
  } cases[] = {
      {APMPEvent("level_complete", 5, params({{"level", int64_t{3}}})), true},
      {APMPEvent("level_complete", 5, params({{"level", 3.0}})), false},
      {APMPEvent("level_complete", 5, params({{"level", "3"}})), false},
      {APMPEvent("level_complete", 5.5, params({{"level", int64_t{3}}})), false},
      {APMPEvent("checkout_step", 5, params({{"level", int64_t{3}}})), false},
      {APMPEvent("level_complete", 5, params({})), false},
  };
  for (const auto& c : cases) EXPECT_EQ(base.isEqualToEvent(c.other), c.equal);
}

TEST(EventEditing, AFailingCallbackRollsBackAndStopsTheEvent) {
  Editing e;
  ASSERT_TRUE(e.load({Registrar("bad", Fn("cb", CreateArray("e"),
                                          Method(Get("e"), "setEventName", "renamed"),
                                          Method(Null(), "missing"))),
                      Registrar("after", renameTo("never", 0))},
                     {{"bad", {CreateObject("type", "edit", "priority", 1)}},
                      {"after", {CreateObject("type", "edit", "priority", 2)}}})
                  .ok());
  // The unedited name proves two things at once: the rename made before the failure was undone,
  // and the second callback, which would have given the name "never", did not run.
  auto handled = e.editing->handleEvent(APMPEvent("level_complete", 1, params({})));
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error().domain, APMPErrorDomain);
  EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_complete");
  // A failing create callback ends the event as well: the create callbacks after it never run.
  Editing c;
  // Would create a companion if it were reached, which makes the absence of created events below a
  // proof that it was not.
  auto logCompanion = Fn("cb", CreateArray("e"), Var("log"),
                         Assign("log", Call("require", {"internal.eventLogger"})),
                         Call("log", {"companion", 1, CreateObject()}), Return(0));
  ASSERT_TRUE(c.load({Registrar("bad", Fn("cb", CreateArray("e"), Method(Null(), "missing"))),
                      Registrar("after", logCompanion)},
                     {{"bad", {CreateObject("type", "create", "priority", 1)}},
                      {"after", {CreateObject("type", "create", "priority", 2)}}})
                  .ok());
  auto created = c.editing->handleEvent(APMPEvent("level_complete", 1, params({})));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().code, script::kErrorMethodOfNothing);
  EXPECT_FALSE(c.editing->hasCreatedEvents());
}

TEST(EventEditing, EveryEventGetsTheWholeBudget) {
  // Loops `rounds` times; 400,000 rounds exceed one event's budget.
  auto spin = Fn("cb", CreateArray("e"), Var("i"), Assign("i", 0),
                 While(LessThan(Get("i"), Method(Get("e"), "getParamValue", "rounds")),
                       Assign("i", Add(Get("i"), 1)), false, Quote()),
                 Return(0));
  Editing e;
  ASSERT_TRUE(e.load({Registrar("r", spin)}, {{"r", {CreateObject("type", "edit")}}}).ok());
  // This event comes first on purpose: it uses up its budget, so the shorter ones after it succeed
  // only if they start with a full one.
  auto over =
      e.editing->handleEvent(APMPEvent("level_complete", 1, params({{"rounds", int64_t{400000}}})));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, script::kErrorInstructionBudget);
  // 50,000 rounds are an eighth of what failed above. Three in a row also show that running out
  // did not cost the program its registration.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        e.editing->handleEvent(APMPEvent("level_complete", 1, params({{"rounds", int64_t{50000}}})))
            .ok());
  }
}

TEST(EventEditing, CallbacksRegisteredDuringAnEventRunFromTheNextOne) {
  // The first callback registers the rename each time it runs.
  auto registering =
      Fn("cb", CreateArray("e"), Call("late", {CreateObject("type", "edit")}), Return(0));
  Editing e;
  ASSERT_TRUE(e.load({Registrar("late", renameTo("renamed", 0)), Registrar("r", registering)},
                     {{"r", {CreateObject("type", "edit")}}})
                  .ok());
  // The "late" callback is registered while this event is being handled and must not join the run
  // in progress, so the name is unchanged. From the second event on it is part of the list and
  // renames the event.
  EXPECT_EQ(e.handle(APMPEvent("level_complete", 1, params({}))).name(), "level_complete");
  EXPECT_EQ(e.handle(APMPEvent("level_complete", 1, params({}))).name(), "renamed");
}

TEST(EventEditing, OneEventCreatesAtMostTheCap) {
  // Asks for 5000 events, with parameters as small as possible so that the number of events is
  // what is limited.
  auto flood = Fn("cb", CreateArray("e"), Var("log"), Var("i"),
                  Assign("log", Call("require", {"internal.eventLogger"})), Assign("i", 0),
                  While(LessThan(Get("i"), 5000),
                        ExpressionList(Call("log", {"spam_event", 1, CreateObject()}),
                                       Assign("i", Add(Get("i"), 1))),
                        false, Quote()));
  Editing e;
  ASSERT_TRUE(e.load({Registrar("r", flood)}, {{"r", {CreateObject("type", "create")}}}).ok());
  e.handle(APMPEvent("level_complete", 1, params({})));
  // Exactly the cap: the events up to it are kept and the calls beyond it add nothing to the list.
  EXPECT_EQ(e.editing->eventContext().eventsToLog().size(), APMPEMaxCreatedEvents);
}

// ---- Bounds a program cannot get around ----

std::string repeated(std::string_view piece, size_t times) {
  // Copies bytes, so the piece may be an encoded character of several bytes. Zero times gives an
  // empty text.
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Top-level statements that set the global `name` to `times` copies of `piece`, doubled
// `doublings` times after that.
Nodes textOf(const char* name, std::string_view piece, size_t times, int doublings) {
  // The length is that of the piece times `times` times 2 to the power of `doublings`: "a", 1 and
  // 18 give 262,144. Growing the text inside the script keeps the literal in the program short.
  // The counter stays behind as the global "d".
  return {Var(name), Assign(name, Node(repeated(piece, times))), Var("d"), Assign("d", 0),
          While(LessThan(Get("d"), doublings),
                ExpressionList(Assign(name, Method(Get(name), "concat", Get(name))),
                               Assign("d", Add(Get("d"), 1))),
                false, Quote())};
}

// A callback that renames the event, stores `body`'s value in "r" and keeps the edits.
ValuePtr storing(ValuePtr body) {
  // The rename comes first, so that when the body fails, the original name on the output event
  // shows that the edits were rolled back.
  return Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"),
            Method(Get("e"), "setParamValue", "r", body), Return(0));
}

TEST(EventEditing, RegularExpressionsStayWithinTheStatementAndTheEvent) {
  struct Case {
    const char* what;
    Nodes setup;
    // The first row tries 999 letters at each of 262,144 positions, about 262 million comparisons,
    // and finds no "b". In the second, one search takes up to 8192 times 400, about 3.3 million,
    // and the loop repeats it 50 times: the cost has to add up over the event. The next two
    // patterns are short as text but large once compiled.
    ValuePtr body;
    int code;         // 0: the event is edited
    // For the search this is the position of the match: 4096 letters "a" come before the two "b".
    // For the match it is the number of results.
    double expected;  // "r" when it is
  } cases[] = {
      {"a long literal tried at every position of a long text", textOf("text", "a", 1, 18),
       Method(Get("text"), "search", Node(repeated("a", 999) + "b")),
       script::kErrorInstructionBudget, 0},
      {"a loop of matches each within the statement's bound", textOf("text", "a", 1, 13),
       ExpressionList(
           Var("i"), Assign("i", 0),
           While(LessThan(Get("i"), 50),
                 ExpressionList(Method(Get("text"), "search", Node(repeated("a", 400) + "b")),
                                Assign("i", Add(Get("i"), 1))),
                 false, Quote()),
           Get("i")),
       script::kErrorInstructionBudget, 0},
      {"many property classes",
       {},
       Method("abc", "search", Node(repeated("\\p{L}", 205))),
       script::kErrorLimitExceeded,
       0},
      {"many counted repeats",
       {},
       Method("abc", "search", Node(repeated("a{1,1000}", 114))),
       script::kErrorLimitExceeded,
       0},
      {"an ordinary pattern", textOf("text", "a", 1, 12),
       Method(Method(Get("text"), "concat", "bb"), "search", "b+"), 0, 4096},
      {"an ordinary match",
       {},
       GetProperty(Method("level 12 done", "match", "[0-9]+"), "length"),
       0,
       1},
  };
  for (const auto& c : cases) {
    Editing e;
    ASSERT_TRUE(e.loadEdit(c.setup, storing(c.body)).ok()) << c.what;
    // Repeats the event so that a search cut short is seen to leave nothing behind that would
    // change the outcome of the next.
    for (int event = 0; event < 3; ++event) {
      auto handled = e.editing->handleEvent(APMPEvent("level_complete", 1, params({})));
      if (c.code != 0) {
        ASSERT_FALSE(handled.ok()) << c.what;
        EXPECT_EQ(handled.error().code, c.code) << c.what << ", event " << event;
        EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_complete") << c.what;
        // A failed event has no result to look at, so the checks below are for the rows that
        // succeed.
        continue;
      }
      ASSERT_TRUE(handled.ok()) << c.what << ": " << handled.error().description;
      const APMPEvent& out = e.editing->eventContext().outputEvent();
      EXPECT_EQ(out.name(), "edited") << c.what;
      ASSERT_TRUE(out.parameterForName("r")) << c.what;
      EXPECT_EQ(*out.parameterForName("r"), Value(c.expected)) << c.what << ", event " << event;
    }
  }
}

TEST(EventEditing, TextsWithLongRunsOfCombiningMarksCompareAsTheirCanonicalForms) {
  // The same marks in two orders: equal once put in canonical order.
  std::string acuteBelow = "a" + repeated("\xCC\x81\xCC\xA3", 16384);  // U+0301 U+0323
  // In canonical order the mark below, U+0323, goes before the one above, U+0301, so both texts
  // become an "a" with 16,384 of the first and then 16,384 of the second. Getting there by
  // swapping neighbours would take 1 + 2 + ... + 16,384 swaps for the other text, about 134
  // million, which is why the runs are this long.
  std::string belowAcute = "a" + repeated("\xCC\xA3\xCC\x81", 16384);
  // One more mark at the end: its canonical form starts with that of the other two and goes on for
  // one mark, so it sorts after them.
  std::string longer = acuteBelow + "\xCC\x81";
  Nodes setup = {Var("x"), Assign("x", Node(acuteBelow)), Var("y"), Assign("y", Node(belowAcute)),
                 Var("z"), Assign("z", Node(longer))};
  // Joins the answers into one text, so a single parameter holds them all. Neither less nor
  // greater, yet less or equal, is how the first two texts show that they are equal. The sort adds
  // many comparisons of the same long texts, and its length of 4 shows that it finished.
  auto body = Method(
      CreateArray(LessThan(Get("x"), Get("y")), GreaterThan(Get("x"), Get("y")),
                  LessThanEquals(Get("x"), Get("y")), LessThan(Get("y"), Get("z")),
                  GetProperty(Method(CreateArray(Get("z"), Get("y"), Get("x"), Get("x")), "sort"),
                              "length")),
      "join", "/");
  Editing e;
  ASSERT_TRUE(e.loadEdit(setup, storing(body)).ok());
  for (int event = 0; event < 3; ++event) {
    APMPEvent out = e.handle(APMPEvent("level_complete", 1, params({})));
    ASSERT_TRUE(out.parameterForName("r"));
    EXPECT_EQ(*out.parameterForName("r"), Value("false/false/true/true/4")) << "event " << event;
  }
}

TEST(EventEditing, NamesOfOneUnkeyedHashAreLookedUpAsAnyOthers) {
  std::vector<std::u16string> names = script::testing::unkeyedHashCollisions(12);
  // 4096 is 2 to the power of the 12 asked for. The test relies on the number, as the expected sum
  // is derived from it.
  ASSERT_EQ(names.size(), 4096u);
  // Each name holds 1; every event reads them all, twice.
  Nodes pairs;
  // Names and values alternate, as the object statement takes them.
  for (const auto& name : names) {
    pairs.push_back(APMPStringValue::make(name));
    pairs.push_back(1);
  }
  Nodes statements = {Var("names"), Assign("names", Statement(APMPCommandCreateObject, pairs))};
  // Reads each name twice and each read adds 1, so the sum is 2 times 4096, or 8192. With all the
  // names in one hash bucket, each read could walk past up to 4096 others, and the event would
  // cost millions of comparisons.
  auto body =
      ExpressionList(Var("sum"), Assign("sum", 0), Var("k"),
                     ForIn("k", Get("names"),
                           Quote(Assign("sum", Add(Get("sum"), GetIndex(Get("names"), Get("k")))),
                                 Assign("sum", Add(Get("sum"), GetIndex(Get("names"), Get("k")))))),
                     Get("sum"));
  Editing e;
  ASSERT_TRUE(e.loadEdit(statements, storing(body)).ok());
  for (int event = 0; event < 3; ++event) {
    APMPEvent out = e.handle(APMPEvent("level_complete", 1, params({})));
    ASSERT_TRUE(out.parameterForName("r"));
    EXPECT_EQ(*out.parameterForName("r"), Value(8192.0)) << "event " << event;
  }
}

TEST(EventEditing, WhatAProgramKeepsAcrossEventsIsCapped) {
  // Each program renames every event and keeps more every time; past the runtime's cap the
  // event fails, the program is dropped, and later events go on unedited.
  struct Case {
    const char* what;
    Nodes setup;
    // Whatever is kept must be new each time or nothing would grow. The array row pushes another
    // slice of 500,000 elements. The other two put a round number, which lives in a global, in
    // front of their names, so an event adds 4000 names of over 1000 characters, or 500 of over
    // 10,000.
    ValuePtr keep;
  } cases[] = {
      {"a slice of a large array",
       {Var("big"), Assign("big", CreateArray()), SetProperty(Get("big"), "length", 500000),
        Var("kept"), Assign("kept", CreateArray())},
       Method(Get("kept"), "push", Method(Get("big"), "slice", 0))},
      {"module names asked for",
       {Var("round"), Assign("round", 0), Var("suffix"),
        Assign("suffix", Node(repeated("m", 1000)))},
       ExpressionList(
           Assign("round", Add(Get("round"), 1)), Var("i"), Assign("i", 0),
           While(LessThan(Get("i"), 4000),
                 ExpressionList(Call("require", {Add(Add(Get("round"), Get("suffix")), Get("i"))}),
                                Assign("i", Add(Get("i"), 1))),
                 false, Quote()))},
      {"properties of a map",
       {Var("round"), Assign("round", 0), Var("suffix"),
        Assign("suffix", Node(repeated("p", 10000))), Var("props"),
        Assign("props", CreateObject())},
       ExpressionList(
           Assign("round", Add(Get("round"), 1)), Var("i"), Assign("i", 0),
           While(LessThan(Get("i"), 500),
                 ExpressionList(
                     SetProperty(Get("props"), Add(Add(Get("round"), Get("suffix")), Get("i")),
                                 Get("i")),
                     Assign("i", Add(Get("i"), 1))),
                 false, Quote()))},
  };
  for (const auto& c : cases) {
    ValuePtr callback =
        Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"), c.keep, Return(0));
    Editing e;
    ASSERT_TRUE(e.loadEdit(c.setup, callback).ok()) << c.what;
    int failedAt = -1;
    // The bound of 40 events ends the test if nothing is ever refused; the number is then still -1
    // and the check after the loop fails.
    for (int event = 0; event < 40 && failedAt < 0; ++event) {
      auto handled = e.editing->handleEvent(APMPEvent("level_complete", 1, params({})));
      if (!handled.ok()) {
        failedAt = event;
        EXPECT_EQ(handled.error().code, script::kErrorLimitExceeded) << c.what;
      } else {
        EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "edited") << c.what;
      }
    }
    // Must not be 0: the first event has to succeed, so that the failure comes from what has piled
    // up and not from the work of a single event.
    ASSERT_GT(failedAt, 0) << c.what;
    // Dropping the program has to give its memory back. What stays is under 1 MiB, while the
    // program had grown up to the cap.
    EXPECT_LT(e.editing->runtime().liveBytes(), size_t{1} << 20) << c.what;
    for (int event = 0; event < 2; ++event) {
      auto handled = e.editing->handleEvent(APMPEvent("level_complete", 1, params({})));
      ASSERT_TRUE(handled.ok()) << c.what;
      EXPECT_FALSE(*handled) << c.what;
      EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_complete") << c.what;
    }
  }
}

// The child's side: runs `body` within 4 GB of address space and ends with 0 when it answered
// `expected`; the answer goes to stderr, where a failed expectation shows it.
[[noreturn]] void answerWithinFourGigabytes(const std::function<std::string()>& body,
                                            const std::string& expected) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers reserve far more address space than that for themselves.
  rlimit limit{rlim_t{4} << 30, rlim_t{4} << 30};
  // Allocations beyond the limit fail from here on, so a body that takes more memory than the
  // runtime counts cannot end with 0. As the hard limit is set as well as the soft one, the change
  // is meant for a process that is about to end.
  setrlimit(RLIMIT_AS, &limit);
#endif
  std::string out = body();
  std::fprintf(stderr, "answered: %s\n", out.c_str());
  std::fflush(stderr);
  // Leaves without running the exit handlers and destructors of the test program this process is a
  // copy of. It does not flush stdio either, hence the explicit flush before it.
  _exit(out == expected ? 0 : 1);
}

// Runs `body` in a copy of the test program whose address space is limited to 4 GB, as the
// runtime's memory must stay far below that whatever a program does, and expects it to answer
// `expected`.
void expectInChildWithFourGigabytes(const std::function<std::string()>& body,
                                    const std::string& expected) {
  // The limit applies to a whole process, so it is set in the child, where the tests that follow
  // are not affected by it.
  testkit::expectInChild([&] { answerWithinFourGigabytes(body, expected); },
                         ::testing::ExitedWithCode(0));
}

// A loop of `times` runs of `statement`.
ValuePtr loop(int times, const ValuePtr& statement) {
  // The statement can read the counter as "i", which is how callers make a different value on each
  // pass. It is quoted so that the loop evaluates it each time and not once beforehand. A
  // statement that answers a control value, such as a return marker, ends the loop.
  return ExpressionList(
      Var("i"), Assign("i", 0),
      While(LessThan(Get("i"), times), Assign("i", Add(Get("i"), 1)), false, Quote(statement)));
}

// `count` distinct texts of about `units` code units each, pushed onto a new global `name`.
Nodes textsOf(const char* name, size_t units, int count) {
  // Adding the counter to the long piece makes every text differ, so each one needs memory of its
  // own.
  return {Var("piece"), Assign("piece", Node(repeated("n", units))), Var(name),
          Assign(name, CreateArray()),
          loop(count, Method(Get(name), "push", Add(Get("piece"), Get("i"))))};
}

// A global "refs" of 600 references to one text of 2,097,152 code units.
Nodes longTextReferences() {
  Nodes setup = textOf("long", "a", 1, 21);
  setup.push_back(Var("refs"));
  setup.push_back(Assign("refs", CreateArray()));
  // References cost next to nothing, but a copy of the text for each of them would take 600 times
  // 2,097,152, about 1.26 billion code units.
  setup.push_back(loop(600, Method(Get("refs"), "push", Get("long"))));
  return setup;
}

// 33,554,432 bytes, room for at most 16 copies of the long text at one byte a unit, against the
// 600 references to it.
constexpr size_t kSmallCap = size_t{32} << 20;

TEST(EventEditing, MemoryIsCountedWhereverAProgramTakesIt) {
  // Each program renames every event and takes more memory each time, where no count used to
  // look. Past the runtime's cap the event fails with code 19, the program is dropped, the
  // process lives on and later events go on unedited.
  struct Case {
    const char* what;
    Nodes setup;
    ValuePtr take;
    // True where the memory builds up over events, so the first must get through. False for the
    // rows on the long text, where a single event asks for far more than the cap and has to fail
    // at once.
    bool firstEventEdits;
    // Converting a text costs work in proportion to the memory it takes: under a smaller cap
    // the memory runs out well before the budget.
    size_t cap = script::kMaxLiveBytes;
  } cases[] = {
      {"return markers kept in a global",
       {Var("chain"), Assign("chain", 0)},
       // The loop's body must not answer the marker itself, or the loop would stop there.
       loop(60000, Typeof(Assign("chain", Return(Get("chain"))))),
       true},
      {"functions that copy their parameter names",
       [] {
         // The names come to about 2 million code units. Eight functions an event, each with its
         // own copy, add some 16 million, so the cap is reached within a few events.
         Nodes setup = textsOf("names", 1000, 2000);
         setup.push_back(Var("kept"));
         setup.push_back(Assign("kept", CreateArray()));
         return setup;
       }(),
       loop(8, Method(Get("kept"), "push", Fn("f", Get("names"), Return(Get("i"))))), true},
      // Each name costs work as a value does, so a list the budget allows is kept event after
      // event.
      {"a closure over 300,000 parameter names, kept every event",
       {Var("big"), Assign("big", CreateArray()), SetProperty(Get("big"), "length", 300000),
        Var("kept"), Assign("kept", CreateArray())},
       Method(Get("kept"), "push", Fn("f", Get("big"))),
       true},
      {"parameter names from many references to one long text", longTextReferences(),
       Fn("f", Get("refs")), false, kSmallCap},
      {"loop variables from many references to one long text", longTextReferences(),
       ForLet(Get("refs"), false, Null(), Quote()), false, kSmallCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Expectations that fail inside a child are not seen by the test program, so the body reports
    // in a text instead. It adds a piece for each thing that went wrong, and only a run without
    // any of them answers exactly "code 19;".
    expectInChildWithFourGigabytes(
        [&] {
          Nodes statements = c.setup;
          statements.push_back(
              Registrar("r", Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"),
                                c.take, Return(0))));
          Editing e;
          // Replaces the runtime with one that has the row's cap. This has to come before loading,
          // since the program is loaded into this object.
          e.editing = std::make_shared<APMPEventEditing>(std::make_shared<APMPRuntime>(c.cap));
          // Real time must play no part: on a slow machine the deadline could end an event first,
          // with code 18 in place of 19.
          e.editing->runtime().setClockForTesting(script::testing::frozenClock);
          auto loaded = e.load(statements, {{"r", {CreateObject("type", "edit")}}});
          if (!loaded.ok()) return "load failed: " + std::to_string(loaded.error().code);
          std::string out;
          int failedAt = -1;
          for (int event = 0; event < 40 && failedAt < 0; ++event) {
            auto handled = e.editing->handleEvent(APMPEvent("level_complete", 1, params({})));
            if (!handled.ok()) {
              failedAt = event;
              out += "code " + std::to_string(handled.error().code) + ";";
            } else if (e.editing->eventContext().outputEvent().name() != "edited") {
              out += "event " + std::to_string(event) + " unedited;";
            }
          }
          if (failedAt < 0) return out + "never failed";
          // The failure came at the wrong time: at the first event where that one should have been
          // edited, or later where it should have failed at once.
          if ((failedAt > 0) != c.firstEventEdits)
            out += "failed at event " + std::to_string(failedAt);
          for (int event = 0; event < 2; ++event) {
            auto handled = e.editing->handleEvent(APMPEvent("level_complete", 1, params({})));
            if (!handled.ok() || *handled ||
                e.editing->eventContext().outputEvent().name() != "level_complete") {
              out += "later event edited or failed;";
            }
          }
          if (e.editing->runtime().liveBytes() > (size_t{1} << 20)) out += "kept memory;";
          return out;
        },
        "code 19;");
  }
}

// An event the program cannot finish ends with the budget's code and stays as it came.
void expectEventEndsAtTheBudget(Editing& e, const std::string& what, int event) {
  auto handled = e.editing->handleEvent(APMPEvent("level_complete", 1, params({})));
  // A failed assertion leaves this helper but not the calling test, which goes on with its next
  // event.
  ASSERT_FALSE(handled.ok()) << what << ", event " << event;
  EXPECT_EQ(handled.error().code, script::kErrorInstructionBudget) << what;
  EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_complete") << what;
}

TEST(EventEditing, NativeWorkNoCountUsedToSeeSpendsTheBudget) {
  // Every event of each program does native work that used to cost nothing: with it paid for,
  // the events end with code 18, one after another, instead of running on.
  struct Case {
    const char* what;
    Nodes setup;
    // A trim looks at 262,144 blanks, and 2000 of them at over 500 million. In the other row each
    // call answers a closure made inside the previous one, and finding the global "body" means
    // walking out through all of them: 1 + 2 + ... + 5000, about 12.5 million steps for the first
    // 5000 calls.
    ValuePtr work;
  } cases[] = {
      {"trimming a long run of blanks", textOf("blanks", " ", 1, 18),
       loop(2000, Method(Get("blanks"), "trim"))},
      {"looking names up through a chain of closures that grows with every call",
       {Var("body"), Assign("body", Quote(Return(Fn("F", CreateArray(), If(true, Get("body")))))),
        Var("f"), Assign("f", Fn("F", CreateArray(), If(true, Get("body"))))},
       loop(5000, Assign("f", Call("f")))},
  };
  for (const auto& c : cases) {
    Editing e;
    ASSERT_TRUE(e.loadEdit(c.setup, storing(c.work)).ok()) << c.what;
    // Unlike the memory cap, running out of budget does not drop the program, so each event fails
    // anew with the same code.
    for (int event = 0; event < 3; ++event) {
      expectEventEndsAtTheBudget(e, c.what, event);
    }
  }
}

TEST(EventEditing, PastTheDeadlineAnEventEndsWithTheBudgetsCode) {
  // Work the budget cannot see the time of (a back-reference compares a whole capture at each
  // step; case-insensitive sets compile slowly) meets the deadline: here a clock that has
  // passed it at its first look after the event starts. The program stays; the next event
  // gets its own time.
  struct Case {
    const char* what;
    Nodes setup;
    // The texts searched end in "c" and hold no "b", so the back-reference patterns can never
    // match and go through every start and capture length. The compiling rows repeat a costly
    // pattern 50 times on a text of three letters, so the time goes into compiling and not
    // matching.
    ValuePtr work;
  } cases[] = {
      {"a back-reference over a long run", textOf("text", "a", 1, 12),
       Method(Method(Get("text"), "concat", "c"), "search", "(a*)\\1b")},
      {"a case-insensitive back-reference", textOf("text", "a", 1, 12),
       Method(Method(Get("text"), "concat", "c"), "search", "(?i)(a*)\\1b")},
      {"compiling case-insensitive sets",
       {},
       loop(50, Method("abc", "search", Node(repeated("(?i)[\\x{0}-\\x{10FFFE}]", 40))))},
      {"compiling sets of classes",
       {},
       loop(50, Method("abc", "search", Node(repeated("[\\w\\W\\d]", 113))))},
      {"trimming", textOf("blanks", " ", 1, 20), Method(Get("blanks"), "trim")},
  };
  for (const auto& c : cases) {
    Editing e;
    // The appended 1 is what would be stored, so an event that got past the work would succeed and
    // be noticed, whatever the work itself answers.
    ASSERT_TRUE(e.loadEdit(c.setup, storing(ExpressionList(c.work, 1))).ok()) << c.what;
    for (int event = 0; event < 3; ++event) {
      // Each event starts at a new second and has passed its deadline at the next look.
      double start = 10.0 * event;
      // Counts the looks of this event alone. The clock refers to this variable, so each pass
      // installs a clock of its own before its event.
      int looks = 0;
      // The first two looks answer the start and those after it a time 60 seconds later: event 1
      // sees 10, 10, 70. Event 2 starts at 20, before that 70, so it gets its own time only if the
      // deadline is worked out afresh for each event.
      e.editing->runtime().setClockForTesting(
          [start, &looks]() mutable { return looks++ < 2 ? start : start + 60; });
      expectEventEndsAtTheBudget(e, c.what, event);
    }
  }
}

TEST(ScriptModules, LoggerLevelsMapToMonitorLevels) {
  struct Case {
    // Levels 5 and 6 have three results each: for 5 they are 3 unmonitored, 4 ordinary and 5
    // silent, and for 6 they are 0, 1 and 2. Level 4 and numbers outside the range, such as -1 and
    // 9, give 6.
    int64_t level;
    bool silent;
    // Makes no difference when the logger is silent: level 5 gives 5 without it and level 6 gives
    // 2 with it, both the silent results.
    bool monitored;
    int64_t expected;
  } cases[] = {{2, false, true, 8},  {3, true, false, 7},  {5, true, false, 5},
               {5, false, true, 4},  {5, false, false, 3}, {6, true, true, 2},
               {6, false, true, 1},  {6, false, false, 0}, {4, false, true, 6},
               {-1, false, true, 6}, {9, true, true, 6}};
  for (const auto& c : cases)
    EXPECT_EQ(APMPixieLogger::monitorLevel(c.level, c.silent, c.monitored), c.expected) << c.level;
}

TEST(ScriptModules, TheConfigurationModulesAnswerThroughTheLoader) {
  APMRemoteConfigEventEditingModules modules;
  modules.settingValue = [](const std::string& key) {
    return key == "greeting" ? Value("hello") : Value();
  };
  modules.appMetadata = [] { return Value{{Value("platform"), Value("macos")}}; };
  // The program stores what the modules answered in globals the test reads back.
  auto program = programWith(
      {Var("config", "meta", "logger", "same", "found", "fallback", "platform"),
       Assign("config", Call("require", {"internal.remoteConfig"})),
       Assign("found", Method(Get("config"), "getValue", "greeting", "none")),
       Assign("fallback", Method(Get("config"), "getValue", "absent_key", 42)),
       Assign("meta", Call("require", {"internal.appMetadata"})),
       Assign("platform", GetProperty(Call("meta"), "platform")),
       Assign("logger", Call("require", {"internal.logger"})),
       Assign("same", IdentityEquals(Get("logger"), Call("require", {"internal.logger"}))),
       Method(Get("logger"), "log", 5, "checkout_step logged", "a", "b", "c", "ignored")});
  // The whole program runs while loading, so the globals hold their answers as soon as this
  // returns. There are no activities and no event is needed.
  auto loaded = APMPEventEditingLoader().loadProgram(*program, modules);
  ASSERT_TRUE(loaded.ok());
  auto editing = std::dynamic_pointer_cast<APMPEventEditing>(*loaded);
  ASSERT_TRUE(editing);
  auto global = editing->runtime().globalScope();
  EXPECT_EQ(script::testing::text(global->valueForName(u"found")), "hello");
  // The key is not set, so the second argument comes back as it was given: the number 42 and not
  // its text.
  EXPECT_TRUE(global->valueForName(u"fallback")->isNumber());
  EXPECT_EQ(script::testing::text(global->valueForName(u"platform")), "macos");
  // Asking for a module twice gives the same object, which is what lets a program keep properties
  // on one and find them again.
  EXPECT_EQ(script::testing::text(global->valueForName(u"same")), "true");
}

TEST(ScriptModules, GetValueTakesExactlyAKeyAndADefault) {
  APMRemoteConfigEventEditingModules modules;
  // Has an answer for every key, so the failures below can come only from the number of arguments,
  // one and three where two are due.
  modules.settingValue = [](const std::string&) { return Value("hello"); };
  auto config = [] { return Call("require", {"internal.remoteConfig"}); };
  const Node calls[] = {Method(config(), "getValue", "greeting"),
                        Method(config(), "getValue", "greeting", "none", "extra")};
  // The calls are top-level statements, so their failure comes back from loading itself, in the
  // domain of the script and not that of editing.
  for (const auto& call : calls) {
    auto loaded = APMPEventEditingLoader().loadProgram(*programWith({call}), modules);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().domain, APMPErrorDomain);
    EXPECT_EQ(loaded.error().code, script::kErrorArgumentCount);
  }
}

// What the logging module's functions hand the engine's monitor: the level each maps to, the
// message and at most three context texts.
class ScriptLogging : public apmtest::MeasurementTest {};

TEST_F(ScriptLogging, LinesReachTheMonitorAtTheirLevelsWithAtMostThreeContexts) {
  struct Case {
    Node call;
    // The level the monitor gets, after the mapping. A call that starts with the message counts as
    // level 4 and gives 6. The level is cut to a whole number first, so 2.9 is treated as 2 and
    // gives 8.
    int64_t level;
    std::string message;
    // Further arguments arrive in their string form, such as "3" and "true". The fourth in the
    // second row is left out without an error.
    std::vector<std::string> contexts;
  } cases[] = {
      {Method(Get("logger"), "log", "level_complete"), 6, "level_complete", {}},
      {Method(Get("logger"), "log", 5, "checkout_step", "cart", 3, true, "ignored"),
       4,
       "checkout_step",
       {"cart", "3", "true"}},
      {Method(Get("logger"), "log", 2.9, "tutorial_begin"), 8, "tutorial_begin", {}},
      {Method(Get("logger"), "log", 6, "tutorial_end", "a", "b"), 1, "tutorial_end", {"a", "b"}},
      {Method(GetProperty(Get("logger"), "silent"), "log", 6, "quiet"), 2, "quiet", {}},
      {Method(GetProperty(Get("logger"), "silent"), "log", 5, "quiet", "x"), 5, "quiet", {"x"}},
      {Method(GetProperty(Get("logger"), "unmonitored"), "log", 5, "aside"), 3, "aside", {}},
      {Method(GetProperty(Get("logger"), "unmonitored"), "log", 6, "aside"), 0, "aside", {}},
  };
  for (const auto& c : cases) {
    logged().clear();
    auto program = programWith(
        {Var("logger"), Assign("logger", Call("require", {"internal.logger"})), c.call});
    ASSERT_TRUE(APMPEventEditingLoader().loadProgram(*program, {}).ok()) << c.message;
    std::vector<apmtest::LoggedLine> lines;
    for (const auto& line : logged().lines()) {
      // Loading may log lines of its own, so only those with the code of the script's logger are
      // counted.
      if (line.code == APMPixieLoggerMessageCode) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].level, c.level) << c.message;
    EXPECT_EQ(lines[0].message, c.message);
    std::vector<std::string> contexts;
    for (const auto& context : lines[0].contexts) contexts.push_back(context.text());
    EXPECT_EQ(contexts, c.contexts) << c.message;
  }
  // A call without arguments logs nothing and fails.
  logged().clear();
  auto program = programWith({Method(Call("require", {"internal.logger"}), "log")});
  auto loaded = APMPEventEditingLoader().loadProgram(*program, {});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().code, 9);
  // The call fails before anything is handed on, so no empty line reaches the monitor.
  EXPECT_FALSE(logged().has(APMPixieLoggerMessageCode));
}

}  // namespace
