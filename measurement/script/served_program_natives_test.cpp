// What a served program meets when it hands the host values it cannot take, registers callbacks
// wrongly or calls the host's modules wrongly: its callback or load fails with the code, and the
// event stays as it came.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/script/event_editing_test_support.h"
#include "measurement/script/modules.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/runtime_entity_converter.h"

namespace {

using namespace script::tree;
using platform::Value;
using script::ErrorSlot;
using script::ValuePtr;
using script::program::entityFrom;
using script::program::programWith;
using script::program::Registrar;
using script::testing::Editing;

// Statements making the global `deep` an object (or array) nested `levels` deep.
Nodes nested(int levels, bool arrays) {
  // One node serves every pass of the loop: it reads `deep` afresh each time, so each pass wraps
  // the result of the one before. Two levels of objects give {k: {k: 1}}, and zero levels leave
  // the plain 1.
  ValuePtr wrap = arrays ? CreateArray(Get("deep")) : CreateObject("k", Get("deep"));
  return {Var("deep"), Assign("deep", 1), Var("i"), Assign("i", 0),
          While(LessThan(Get("i"), levels), Assign("i", Add(Get("i"), 1)), false,
                Quote(Assign("deep", wrap)))};
}

// Callback statements that build `deep` first, rename the event, then run `call`.
ValuePtr callbackWith(int levels, bool arrays, ValuePtr call) {
  // These statements run inside the callback, so `deep` and `i` are declared anew on every call.
  Nodes body = nested(levels, arrays);
  // The rename comes before `call` on purpose of the checks: if `call` fails, an event still named
  // "level_start" proves that an edit already made was dropped too.
  body.push_back(Method(Get("e"), "setEventName", "renamed"));
  body.push_back(call);
  body.push_back(Return(0));
  script::ValueList arguments = {APMPStringValue::make(std::string_view("cb")), CreateArray("e")};
  for (const auto& node : body) arguments.push_back(node.value);
  // The function statement is put together by hand because the body is a list built at run time:
  // first the name, then the parameter list, then each body statement as a further argument.
  return std::make_shared<APMPStatementValue>(APMPCommandFn, std::move(arguments));
}

// `levels` objects (or arrays) around the number 1.
Value nestedValue(int levels, bool arrays) {
  // Mirrors what `nested` builds, as the host should receive it. It grows from the inside out,
  // starting from the number 1, so both sides can be compared with the same level count.
  Value value(1.0);
  for (int i = 0; i < levels; ++i)
    value = arrays ? Value::list({value}) : Value{{Value("k"), value}};
  return value;
}

// The limit is 256 levels of containers. For a parameter set on the event, `deep` alone counts, so
// 256 passes and 257 fails. Created parameters sit in a map that is itself a level, so there 255
// passes (255 + 1 = 256) and 256 fails. Cases with a control value use zero levels, since they
// never read `deep`.
TEST(ServedProgramValues, ValuesTheEventCannotHoldFailTheCallbackAndLeaveTheEventAlone) {
  auto set = [](Node value) { return Method(Get("e"), "setParamValue", "p", value); };
  auto log = [](Node parameters) { return Call("log", {"made", 1, parameters}); };
  // A break that is evaluated as an argument yields a control value, which has no plain form to
  // hand to the host.
  auto control = [] { return Break(); };
  struct Case {
    const char* what;
    int levels;
    bool arrays;
    ValuePtr call;
    int code;  // 0: the edit or the created event is kept
  } cases[] = {
      {"a parameter nested as deep as allowed", 256, false, set(Get("deep")), 0},
      {"a parameter nested past the limit", 257, false, set(Get("deep")),
       script::kErrorLimitExceeded},
      {"a list parameter nested as deep as allowed", 256, true, set(Get("deep")), 0},
      {"a list parameter nested past the limit", 257, true, set(Get("deep")),
       script::kErrorLimitExceeded},
      {"a control value as a parameter", 0, false, set(control()), script::kErrorNoNumberForm},
      {"a control value inside a list parameter", 0, false, set(CreateArray(1, control())),
       script::kErrorNoNumberForm},
      {"a control value inside a map parameter", 0, false,
       set(CreateObject("a", 1, "f", control())), script::kErrorNoNumberForm},
      {"created parameters nested as deep as allowed", 255, false,
       log(CreateObject("p", Get("deep"))), 0},
      {"created parameters nested past the limit", 256, false, log(CreateObject("p", Get("deep"))),
       script::kErrorLimitExceeded},
      {"a control value among created parameters", 0, false, log(CreateObject("p", control())),
       script::kErrorNoNumberForm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new engine for each case keeps the globals, callbacks and created events of one case out
    // of the next.
    Editing e;
    ASSERT_TRUE(e.load({Var("log"), Assign("log", Call("require", {"internal.eventLogger"})),
                        Registrar("r", callbackWith(c.levels, c.arrays, c.call))},
                       {{"r", {CreateObject("type", "edit")}}})
                    .ok());
    // The input carries no parameters, so a `p` found afterwards can only come from the callback.
    auto handled = e.editing->handleEvent(APMPEvent("level_start", 12, Value::map()));
    const APMPEvent& out = e.editing->eventContext().outputEvent();
    const auto& created = e.editing->eventContext().eventsToLog();
    if (c.code == 0) {
      ASSERT_TRUE(handled.ok()) << handled.error().description;
      EXPECT_EQ(out.name(), "renamed");
      // The cases that log put `p` on the created event, the others on the edited one. Whether
      // anything was created tells the two apart.
      const platform::Value* p =
          created.empty() ? out.parameterForName("p") : created[0].parameterForName("p");
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, nestedValue(c.levels, c.arrays));
    } else {
      ASSERT_FALSE(handled.ok());
      EXPECT_EQ(handled.error().code, c.code);
      // The callback had already renamed the event when it failed, so the old name shows that the
      // whole edit is undone and not only the failing step.
      EXPECT_EQ(out.name(), "level_start");
      EXPECT_FALSE(out.hasParameterName("p"));
      EXPECT_TRUE(created.empty());
    }
  }
}

// Writing index 2 of an empty array leaves indexes 0 and 1 unset. They must still take up their
// places in the list, or "x" would move to the front.
TEST(ServedProgramValues, HolesOfAnArrayLeaveAsEmptyTexts) {
  Editing e;
  ASSERT_TRUE(
      e.load({Registrar("r", Fn("cb", CreateArray("e"), Var("a"), Assign("a", CreateArray()),
                                SetProperty(Get("a"), 2, "x"),
                                Method(Get("e"), "setParamValue", "p", Get("a")), Return(0)))},
             {{"r", {CreateObject("type", "edit")}}})
          .ok());
  ASSERT_TRUE(e.editing->handleEvent(APMPEvent("level_start", 12, Value::map())).ok());
  const platform::Value* p = e.editing->eventContext().outputEvent().parameterForName("p");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Value::list({Value(""), Value(""), Value("x")}));
}

TEST(ServedProgramValues, AnEditKeepsTheItemsOfTheEventWhole) {
  // The second item lacks `qty`, so the comparison below would also notice an item that was filled
  // up to match its neighbour.
  const Value items =
      Value::list({Value{{Value("item_id"), Value("sku_1")}, {Value("qty"), Value(2)}},
                   Value{{Value("item_id"), Value("sku_2")}}});
  Editing e;
  // The callback touches only `step`. The items must therefore come through the edit unread by the
  // script, with their order, keys and number types as they were.
  ASSERT_TRUE(e.load({Registrar("r", Fn("cb", CreateArray("e"),
                                        Method(Get("e"), "setParamValue", "step", 2), Return(0)))},
                     {{"r", {CreateObject("type", "edit")}}})
                  .ok());
  ASSERT_TRUE(
      e.editing->handleEvent(APMPEvent("checkout_step", 1, Value{{Value("items"), items}})).ok());
  const APMPEvent& out = e.editing->eventContext().outputEvent();
  ASSERT_TRUE(out.parameterForName("items"));
  EXPECT_EQ(*out.parameterForName("items"), items);
  ASSERT_TRUE(out.parameterForName("step"));
  EXPECT_TRUE(e.editing->hasEdits());
}

TEST(ServedProgramLoading, RegistrationsAndRuleDataCalledWrongFailTheLoad) {
  // The callback bodies do nothing because no event is ever handled in this test: every expected
  // failure belongs to the load.
  auto noop = [] { return Fn("cb", CreateArray("e"), Return(0)); };
  // Calls the registration module directly as a top-level statement, so wrong arguments fail while
  // the program loads. Fetching the module and calling it are joined into one statement, which
  // lets a table row hold the whole attempt.
  auto reg = [](Nodes arguments) {
    return ExpressionList(Assign("reg", Call("require", {"internal.registerCallback"})),
                          Call("reg", arguments));
  };
  struct Case {
    const char* what;
    Nodes statements;
    std::vector<script::program::Activity> activities;
    int code;
  } cases[] = {
      {"a registration of two", {reg({"x", noop()})}, {}, script::kErrorArgumentCount},
      {"a failing registration argument",
       {reg({"x", SetProperty(Null(), "p", 1), CreateObject("type", "edit")})},
       {},
       script::kErrorPropertyOfNothing},
      {"a callback that is no function",
       {reg({"x", 5, CreateObject("type", "edit")})},
       {},
       script::kErrorArgumentKind},
      {"options that are no object", {reg({"x", noop(), 5})}, {}, script::kErrorArgumentKind},
      {"a type without a text form",
       {reg({"x", noop(), CreateObject("type", Break())})},
       {},
       script::kErrorNoStringForm},
      {"a priority whose number form is not a number",
       {reg({"x", noop(), CreateObject("type", "edit", "priority", CreateObject())})},
       {},
       0},
      {"a priority without a number form",
       {reg({"x", noop(), CreateObject("type", "edit", "priority", Break())})},
       {},
       script::kErrorNoNumberForm},
      {"rule data that fails",
       {Registrar("r", noop())},
       {{"r", {SetProperty(Null(), "p", 1)}}},
       script::kErrorPropertyOfNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Editing e;
    // Assigning to an undeclared name is an error of its own, so `reg` is declared before any
    // row's statements run.
    Nodes statements = {Var("reg")};
    statements.insert(statements.end(), c.statements.begin(), c.statements.end());
    auto loaded = e.load(statements, c.activities);
    if (c.code == 0) {
      EXPECT_TRUE(loaded.ok());
      // A successful result has no error to read, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().domain, APMPErrorDomain);
    EXPECT_EQ(loaded.error().code, c.code);
  }
}

TEST(ServedProgramLoading, RuleDataOfAnUnknownNodeKindFailsTheLoad) {
  auto program = programWith({Registrar("r", Fn("cb", CreateArray("e"), Return(0)))});
  auto unknown = APMPBRuntimeEntity::initWithMessageInfo(nullptr);
  // Kinds 1 to 4 are the known ones, so 9 is refused when the node is converted, before anything
  // could be evaluated.
  NANOSetInt32(unknown.get(), 0, 9);
  auto activity = APMPBOgtActivity::initWithMessageInfo(nullptr);
  NANOSetString(activity.get(), 0, "r");
  // The readable options come first and the unknown node second. A loader that applied entries as
  // it read them would already have used the first one by the time it failed.
  NANOSetArray(activity.get(), 1, std::vector{entityFrom(CreateObject("type", "edit")), unknown});
  auto list = APMPBOgtActivities::initWithMessageInfo(nullptr);
  NANOSetArray(list.get(), 0, std::vector{activity});
  // The activity list is attached to a program that was built without one, which leaves its
  // statements and the registration in them intact.
  NANOSetMessage(program.get(), 1, list.get());
  Editing e;
  auto loaded = e.editing->loadProgram(*program);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().code, script::kErrorUnknownNodeKind);
  // Nothing of the activity is applied once one of its entries cannot be read.
  ASSERT_TRUE(e.editing->handleEvent(APMPEvent("level_start", 1, Value::map())).ok());
  EXPECT_FALSE(e.editing->hasEdits());
}

TEST(ServedProgramNatives, AnEventNativeWhoseArgumentFailsFailsTheCallback) {
  // A failing argument fails where the call evaluates it; a statement taken out of a quoted list
  // reaches the native as it is and fails when the native evaluates it.
  const ValuePtr failing = SetProperty(Null(), "p", 1);
  const ValuePtr smuggled = GetIndex(Quote(SetProperty(Null(), "p", 1)), 0);
  // The getters are included because an argument is evaluated even where the answer does not
  // depend on it, so its failure must fail the callback there as well.
  for (const char* native : {"getEventName", "getParams", "getTimestamp", "setEventName"}) {
    for (const ValuePtr& argument : {failing, smuggled}) {
      // This compares pointers, not values: it only tells which of the two shared nodes the loop
      // is at.
      SCOPED_TRACE(std::string(native) + (argument == failing ? "" : " (a quoted statement)"));
      Editing e;
      // The event is renamed to "x" before the failing native is called, so the unchanged name at
      // the end shows that the earlier edit was discarded.
      ASSERT_TRUE(
          e.load({Registrar("r", Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "x"),
                                    Method(Get("e"), native, argument), Return(0)))},
                 {{"r", {CreateObject("type", "edit")}}})
              .ok());
      auto handled = e.editing->handleEvent(APMPEvent("level_start", 1, Value::map()));
      ASSERT_FALSE(handled.ok());
      EXPECT_EQ(handled.error().code, script::kErrorPropertyOfNothing);
      EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_start");
    }
  }
}

// Times become whole 64-bit seconds. Infinities and 1e300 end at the nearest bound, a value that
// is not a number becomes 0, and a fraction is cut toward zero, so -2.7 gives -2 and not -3.
TEST(ServedProgramNatives, ExtremeTimesOfCreatedEventsAreClampedToWholeSeconds) {
  struct Case {
    Node seconds;
    // The largest 64-bit integer has no exact double, so this literal rounds up to 2 to the power
    // 63, as the converted timestamp does.
    double expected;
  } cases[] = {
      {Divide(1, 0), 9223372036854775807.0},
      {Divide(-1, 0), -9223372036854775808.0},
      {Negate(1e300), -9223372036854775808.0},
      {Divide("x", 1), 0},
      {-2.7, -2},
  };
  for (const auto& c : cases) {
    Editing e;
    // The callback names `log` before the program declares it. That works because the name is
    // looked up when the callback runs, after the load has finished.
    ASSERT_TRUE(
        e.load({Registrar("r", Fn("cb", CreateArray("e"),
                                  Call("log", {"made", c.seconds, CreateObject()}), Return(0))),
                Var("log"), Assign("log", Call("require", {"internal.eventLogger"}))},
               {{"r", {CreateObject("type", "create")}}})
            .ok());
    ASSERT_TRUE(e.editing->handleEvent(APMPEvent("level_start", 1, Value::map())).ok());
    const auto& created = e.editing->eventContext().eventsToLog();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].timestamp(), c.expected);
  }
}

// An integer in place pulls numbers and booleans to integers (4.9 to 4, true to 1), and a text in
// place turns numbers into text (4.5 to "4.5"). A float or a list in place changes nothing, and a
// text is kept even over an integer. The names `_err`, `_el` and `_syn` become integers with no
// current value at all, while `label` without one keeps 4.5. For `_c` the integer already there
// wins: 3 stays and 4.9 is dropped.
TEST(ServedProgramEvents, NormalizedParametersKeepTheTypeOfWhatTheyReplace) {
  const double inf = std::numeric_limits<double>::infinity();
  // The rows below point at these values, so they have to be declared before the table and outlive
  // it. A null pointer there means that the event has no such parameter yet.
  const Value integer(int64_t{3}), floating(2.5), text("old");
  const Value list(platform::List{Value(int64_t{1})});
  struct Case {
    const char* name;
    const Value* current;
    Value value;
    Value expected;
  } cases[] = {
      {"_err", nullptr, Value(inf), Value(std::numeric_limits<int64_t>::max())},
      {"_el", nullptr, Value(-inf), Value(std::numeric_limits<int64_t>::min())},
      {"_syn", nullptr, Value(std::nan("")), Value(int64_t{0})},
      {"_syn", nullptr, Value(-7.9), Value(int64_t{-7})},
      {"score", &floating, Value(int64_t{4}), Value(int64_t{4})},
      {"score", &integer, Value(4.9), Value(int64_t{4})},
      {"score", &integer, Value(true), Value(int64_t{1})},
      {"_c", &integer, Value(4.9), Value(int64_t{3})},
      {"label", &text, Value(4.5), Value("4.5")},
      {"label", &text, Value(int64_t{4}), Value("4")},
      {"label", nullptr, Value(4.5), Value(4.5)},
      {"", &integer, Value(4.9), Value(int64_t{4})},
      {"items", &list, Value(4.5), Value(4.5)},
      {"label", &integer, Value("kept"), Value("kept")},
  };
  for (const auto& c : cases) {
    // The name alone would not tell the rows apart, since several share one, so the trace adds the
    // value.
    SCOPED_TRACE(std::string(c.name) + " " + c.value.description());
    EXPECT_EQ(APMPNormalizedParameter(c.name, c.current, c.value), c.expected);
  }
}

// Each unequal row differs from `base` in a single respect, so a comparison that skipped that
// respect would fail on exactly that row.
TEST(ServedProgramEvents, EventsAreEqualWhenTheirNamesTimesAndTypedParametersAre) {
  const APMPEvent base("level_start", 5, Value{{Value("a"), Value(1.5)}, {Value("b"), Value("x")}});
  struct Case {
    const char* what;
    APMPEvent other;
    bool equal;
  } cases[] = {
      {"the same values", base, true},
      {"an equal float",
       APMPEvent("level_start", 5, Value{{Value("a"), Value(1.5)}, {Value("b"), Value("x")}}),
       true},
      {"another float",
       APMPEvent("level_start", 5, Value{{Value("a"), Value(1.25)}, {Value("b"), Value("x")}}),
       false},
      {"an integer for the float",
       APMPEvent("level_start", 5,
                 Value{{Value("a"), Value(int64_t{1})}, {Value("b"), Value("x")}}),
       false},
      {"another name of a parameter",
       APMPEvent("level_start", 5, Value{{Value("a"), Value(1.5)}, {Value("c"), Value("x")}}),
       false},
      {"one parameter fewer", APMPEvent("level_start", 5, Value{{Value("a"), Value(1.5)}}), false},
      {"another time", APMPEvent("level_start", 6, base.parameters()), false},
      {"another name", APMPEvent("level_end", 5, base.parameters()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base.isEqualToEvent(c.other), c.equal);
    // Checked in both directions because a comparison that walks only one side's parameters would
    // miss an extra one on the other side, as in the row with one parameter fewer.
    EXPECT_EQ(c.other.isEqualToEvent(base), c.equal);
  }
  EXPECT_TRUE(base.isEqualToEvent(base));
  // Only named parameters are kept, and only from a map.
  APMPEvent keyed("e", 1,
                  Value{{Value(int64_t{1}), Value("number key")}, {Value("n"), Value(2.0)}});
  EXPECT_EQ(keyed.parameters(), (Value{{Value("n"), Value(2.0)}}));
  // Parameters that are no map are replaced by an empty map, so readers of an event can count on a
  // map.
  EXPECT_EQ(APMPEvent("e", 1, Value("no map")).parameters(), Value::map());
  APMPEvent assigned = keyed;
  const APMPEvent& same = assigned;
  // Assigning an event to itself, through a second reference to it, must not empty it.
  assigned = same;
  EXPECT_TRUE(assigned.isEqualToEvent(keyed));
}

TEST(ServedProgramEvents, CreatedEventsKeepOnlyNamedParameters) {
  // The input event's integer `n` matters: created events are normalized against the parameters of
  // the event that triggered them, so the 4.5 logged below is cut to 4.
  APMPEventContext context(APMPEvent("level_start", 1, Value{{Value("n"), Value(int64_t{2})}}));
  context.logEventWithName("made", 3,
                           Value{{Value(int64_t{1}), Value("x")}, {Value("n"), Value(4.5)}});
  context.logEventWithName("plain", 3, Value("no map"));
  ASSERT_EQ(context.eventsToLog().size(), 2u);
  // "n" follows the input event's integer.
  EXPECT_EQ(context.eventsToLog()[0].parameters(), (Value{{Value("n"), Value(int64_t{4})}}));
  EXPECT_EQ(context.eventsToLog()[1].parameters(), Value::map());
}

// Adds to the shared fixture a view of the lines that scripts logged, so that tests can count them
// exactly.
class ServedProgramModules : public apmtest::MeasurementTest {
 protected:
  std::vector<apmtest::LoggedLine> scriptLines() {
    std::vector<apmtest::LoggedLine> lines;
    for (const auto& line : logged().lines()) {
      // Loading may log lines of its own. Keeping only those with the script logger's code stops
      // them from spoiling the counts.
      if (line.code == APMPixieLoggerMessageCode) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(ServedProgramModules, LoggingCalledWrongFailsAndLogsNothing) {
  auto log = [](Nodes arguments) { return Call("log", arguments); };
  struct Case {
    const char* what;
    ValuePtr call;
    int code;
    int64_t level;  // of the line logged when it works
  } cases[] = {
      {"a failing argument", log({5, SetProperty(Null(), "p", 1)}), script::kErrorPropertyOfNothing,
       0},
      {"a level without a number form", log({Break(), "m"}), script::kErrorNoNumberForm, 0},
      {"a message without a text form", log({5, Break()}), script::kErrorNoStringForm, 0},
      {"a lone message without a text form", log({Break()}), script::kErrorNoStringForm, 0},
      {"a context without a text form", log({5, "m", "a", Break()}), script::kErrorNoStringForm, 0},
      {"a level past the 64-bit range", log({1e19, "m"}), 0, 6},
      {"a level below the 64-bit range", log({-1e19, "m"}), 0, 6},
      {"a fractional level", log({5.9, "m"}), 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lines of the previous case would otherwise count toward this one.
    logged().clear();
    // The call stands at the top level of the program, so it runs during the load and its error
    // code is the load's own.
    auto program = programWith(
        {Var("log"), Assign("log", GetProperty(Call("require", {"internal.logger"}), "log")),
         c.call});
    auto loaded = APMPEventEditingLoader().loadProgram(*program, {});
    auto lines = scriptLines();
    if (c.code == 0) {
      ASSERT_TRUE(loaded.ok());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, c.level);
      EXPECT_EQ(lines[0].message, "m");
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().code, c.code);
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(ServedProgramModules, LoggerObjectsCalledThemselvesDoNothing) {
  auto logger = [] { return Call("require", {"internal.logger"}); };
  // The logger module and its two variants `silent` and `unmonitored` are objects with methods,
  // yet each can be called like a function. Doing so answers undefined and must not pass as a log
  // call.
  for (Node callee : {Node(logger()), Node(GetProperty(logger(), "silent")),
                      Node(GetProperty(logger(), "unmonitored"))}) {
    logged().clear();
    auto program = programWith(
        {Var("f", "r"), Assign("f", callee), Assign("r", Call("f", {6, "not logged"}))});
    auto loaded = APMPEventEditingLoader().loadProgram(*program, {});
    ASSERT_TRUE(loaded.ok());
    auto editing = std::dynamic_pointer_cast<APMPEventEditing>(*loaded);
    ASSERT_TRUE(editing);
    // An `r` that was never assigned would read as undefined too. That the call really ran rests
    // on the load having succeeded above.
    EXPECT_TRUE(editing->runtime().globalScope()->valueForName(u"r")->isUndefined());
    EXPECT_TRUE(scriptLines().empty());
  }
}

TEST_F(ServedProgramModules, ConfigurationModulesWithoutASourceAnswerTheirDefaults) {
  struct Case {
    const char* what;
    ValuePtr read;
    std::string text;  // string form, or "<error N>"
  } cases[] = {
      {"a setting", Method(Call("require", {"internal.remoteConfig"}), "getValue", "k", "fallback"),
       "fallback"},
      {"the metadata's kind", Typeof(Call("meta")), "object"},
      {"a property of the metadata", GetProperty(Call("meta"), "platform"), "undefined"},
      {"a failing key",
       Method(Call("require", {"internal.remoteConfig"}), "getValue", SetProperty(Null(), "p", 1),
              1),
       "<error 6>"},
      {"a key without a text form",
       Method(Call("require", {"internal.remoteConfig"}), "getValue", Break(), 1), "<error 5>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are declared first, and `meta` is assigned before `r` because the reads in the
    // table call it.
    auto program =
        programWith({Var("r", "meta"), Assign("meta", Call("require", {"internal.appMetadata"})),
                     Assign("r", c.read)});
    auto loaded = APMPEventEditingLoader().loadProgram(*program, {});
    // A failed load is written in the same "<error N>" form as the table, so one column covers
    // both outcomes. A row that fails unexpectedly then shows its code in the mismatch.
    if (!loaded.ok()) {
      EXPECT_EQ("<error " + std::to_string(loaded.error().code) + ">", c.text);
      continue;
    }
    auto editing = std::dynamic_pointer_cast<APMPEventEditing>(*loaded);
    // The result is read from the global scope after the load, since the load itself does not hand
    // back the last statement's value.
    EXPECT_EQ(script::testing::text(editing->runtime().globalScope()->valueForName(u"r")), c.text);
  }
}

}  // namespace
