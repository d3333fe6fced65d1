// Served programs that once escaped every bound, run event after event through the editing
// engine: native loops over long names and bulk builders stop where their work passes the
// budget, host work between callbacks is charged and looks at the deadline, memory a program
// holds (the event natives map included) goes back when it is swept or dropped, a failed
// allocation ends only the program, and a load is bounded before anything of it runs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/script/event_editing.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/test_support.h"
#include "testing/child_process.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::program::programWith;
using script::program::Registrar;

constexpr size_t kLongName = size_t{1} << 22;  // code units: the string limit

platform::Value noParameters() { return platform::Value::map(); }

// A clock that stands still and counts how often it is read: native work looks at it every so
// often, so a run that reads it far more often than a whole budget's work would has gone on
// past its bound.
struct CountingClock {
  std::shared_ptr<long> reads = std::make_shared<long>(0);
  std::function<double()> clock() const {
    return [reads = reads] {
      ++*reads;
      return 0.0;
    };
  }
};
// Looks a whole budget of work and steps makes, with room to spare.
constexpr long kLooksPerBudget = 20'000;

// An editing engine over a runtime of its own, on a clock that only the test moves.
struct Engine {
  explicit Engine(size_t cap = script::kMaxLiveBytes)
      : editing(std::make_shared<APMPEventEditing>(std::make_shared<APMPRuntime>(cap))) {
    editing->runtime().setClockForTesting(counting.clock());
  }
  // A global made natively, so the program spends nothing on it.
  void define(const char* name, ValuePtr value) {
    editing->runtime().globalScope()->addValue(std::move(value), script::toUtf16(name));
  }
  platform::Status load(const Nodes& setup, const ValuePtr& callback) {
    Nodes statements = setup;
    statements.push_back(Registrar("r", callback));
    return editing->loadProgram(*programWith(statements, {{"r", {CreateObject("type", "edit")}}}));
  }
  // The event's error code, 0 when it ran.
  int handle(const APMPEvent& event = APMPEvent("level_complete", 1, noParameters())) {
    auto handled = editing->handleEvent(event);
    return handled.ok() ? 0 : static_cast<int>(handled.error().code);
  }
  double global(const char* name) {
    script::ErrorSlot error;
    return editing->runtime()
        .globalScope()
        ->valueForName(script::toUtf16(name))
        ->doubleValueOrError(error);
  }

  CountingClock counting;
  std::shared_ptr<APMPEventEditing> editing;
};

ValuePtr longText(char16_t unit, size_t units = kLongName) {
  return APMPStringValue::make(std::u16string(units, unit));
}

ValuePtr numbers(APMPRuntime& runtime, int count) {
  script::ValueList values;
  for (int i = 0; i < count; ++i) values.push_back(APMPNumberValue::make(i));
  return APMPObjectManager::arrayValueWithArray(std::move(values), runtime.globalScope());
}

ValuePtr names(APMPRuntime& runtime, int count) {
  script::ValueList values;
  for (int i = 0; i < count; ++i) values.push_back(APMPStringValue::make("p" + std::to_string(i)));
  return APMPObjectManager::arrayValueWithArray(std::move(values), runtime.globalScope());
}

// One turn of a loop counted in the global "turns".
ValuePtr turn() { return Assign("turns", Add(Get("turns"), 1)); }

ValuePtr loopOf(int times, const ValuePtr& statement) {
  return ExpressionList(
      Var("i"), Assign("i", 0),
      While(LessThan(Get("i"), times), Assign("i", Add(Get("i"), 1)), false, Quote(statement)));
}

TEST(ScriptHostilePrograms, LoopsAndCallsOverLongNamesStopAtTheBudget) {
  // A name of 4,194,304 code units costs what copying, hashing or comparing it costs each turn
  // it is bound or looked up: the loop ends with code 18 after a few turns, every event, instead
  // of running all its turns for seconds.
  struct Case {
    const char* what;
    Nodes setup;
    ValuePtr body;
  } cases[] = {
      {"ForOf bound to a long name", {}, ForOf(Get("nm"), Get("items"), Quote(turn()))},
      {"ForOfLet bound to a long name", {}, ForOfLet(Get("nm"), Get("items"), Quote(turn()))},
      {"ForIn bound to a long name", {}, ForIn(Get("nm"), Get("items"), Quote(turn()))},
      {"ForInConst bound to a long name", {}, ForInConst(Get("nm"), Get("items"), Quote(turn()))},
      {"ForLet copying a long name every turn",
       {},
       ForLet(CreateArray(Get("nm")), LessThan(Get("turns"), 3000), Null(), Quote(turn()))},
      {"forEach calling a function with a long parameter name",
       {},
       Method(Get("items"), "forEach", Fn("f", CreateArray(Get("nm")), turn()))},
      {"a variable read by a computed long name",
       {Var(Get("nm"))},
       loopOf(3000, ExpressionList(Get(Get("nm")), turn()))},
      {"a method called by a computed long name",
       {Var("o"), Assign("o", CreateObject()),
        SetProperty(Get("o"), Get("nm"), Fn("g", CreateArray(), Return(1)))},
       loopOf(3000, ExpressionList(Apply(Get("o"), Get("nm"), CreateArray()), turn()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    e.define("nm", longText(u'v'));
    e.define("items", numbers(e.editing->runtime(), 3000));
    Nodes setup = c.setup;
    setup.push_back(Var("turns"));
    ASSERT_TRUE(
        e.load(setup, Fn("cb", CreateArray("e"), Assign("turns", 0), c.body, Return(0))).ok());
    for (int event = 0; event < 3; ++event) {
      *e.counting.reads = 0;
      EXPECT_EQ(e.handle(), script::kErrorInstructionBudget) << "event " << event;
      EXPECT_GT(e.global("turns"), 0);
      EXPECT_LT(e.global("turns"), 100);
      EXPECT_LT(*e.counting.reads, kLooksPerBudget);
    }
  }
}

TEST(ScriptHostilePrograms, OneStatementMakingManyNamesStopsAtTheBudget) {
  // Every name a bulk builder makes passes the check point, so one statement making 100,000 of
  // them stops where its work passes the budget, reading the clock no more than a budget's
  // work would; ten names of the same kinds are made as before.
  for (int count : {10, 100'000}) {
    Nodes pairs, declared;
    for (int i = 0; i < count; ++i) {
      pairs.push_back(Node("k" + std::to_string(i)));
      pairs.push_back(Node(i));
      declared.push_back(Node("v" + std::to_string(i)));
    }
    struct Case {
      const char* what;
      ValuePtr body;
    } cases[] = {
        {"an object literal", Statement(APMPCommandCreateObject, pairs)},
        {"a Var of many names", Statement(APMPCommandVar, declared)},
        {"a call binding many parameters", Call("g", {})},
        {"a ForLet over many names", ForLet(Get("names"), false, Null(), Quote())},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(count));
      Engine e;
      e.define("names", names(e.editing->runtime(), count));
      Nodes setup = {Var("g"), Assign("g", Fn("g", Get("names"), Return(1)))};
      ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"), c.body, Return(0))).ok());
      for (int event = 0; event < 3; ++event) {
        *e.counting.reads = 0;
        EXPECT_EQ(e.handle(), count == 10 ? 0 : script::kErrorInstructionBudget);
        EXPECT_LT(*e.counting.reads, kLooksPerBudget);
      }
    }
  }
}

TEST(ScriptHostilePrograms, CopiesOfLargeStatementListsSpendTheBudget) {
  // Quoting 120,000 statements, or making a function of them, copies them all each time: a loop
  // of it ends with code 18 after a few turns.
  Nodes many;
  for (int i = 0; i < 120'000; ++i) many.push_back(Node(1));
  Nodes fnArguments = {Node("f"), CreateArray()};
  fnArguments.insert(fnArguments.end(), many.begin(), many.end());
  struct Case {
    const char* what;
    ValuePtr made;
  } cases[] = {
      {"Quote of 120,000 literals", Statement(APMPCommandQuote, many)},
      {"a function of 120,000 statements", Statement(APMPCommandFn, fnArguments)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    Nodes setup = {Var("turns"), Var("made"), Assign("made", Fn("m", CreateArray(), c.made))};
    ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"), Assign("turns", 0),
                                 loopOf(3000, ExpressionList(Call("made", {}), turn())), Return(0)))
                    .ok());
    for (int event = 0; event < 3; ++event) {
      *e.counting.reads = 0;
      EXPECT_EQ(e.handle(), script::kErrorInstructionBudget);
      EXPECT_LT(e.global("turns"), 100);
      EXPECT_LT(*e.counting.reads, kLooksPerBudget);
    }
  }
}

// The rule function "r": registers 1,000 edit callbacks, `first`, then 999 of `rest`.
ValuePtr registerThousand(const ValuePtr& first, const ValuePtr& rest) {
  return DefineFunction(
      "r", CreateArray("options"), Var("register"),
      Assign("register", Call("require", {"internal.registerCallback"})),
      Call("register", {"u", first, CreateObject("type", "edit", "priority", 1)}),
      loopOf(999, Call("register", {"u", rest, CreateObject("type", "edit", "priority", 2)})));
}

platform::Status loadThousand(Engine& e, const Nodes& setup, const ValuePtr& first,
                              const ValuePtr& rest) {
  Nodes statements = setup;
  statements.push_back(Var("ran"));
  statements.push_back(registerThousand(first, rest));
  return e.editing->loadProgram(*programWith(statements, {{"r", {CreateObject("type", "edit")}}}));
}

TEST(ScriptHostilePrograms, HostWorkBetweenCallbacksIsCharged) {
  // Each edit callback runs on a kept copy of the event, and the first change after a copy
  // copies every parameter: with large parameters or a large name, that work between callbacks
  // spends the budget, and the event ends with code 18 long before its thousandth callback.
  ValuePtr counted = Fn("c", CreateArray("e"), Assign("ran", Add(Get("ran"), 1)),
                        Method(Get("e"), "setParamValue", "small", Get("ran")), Return(0));
  ValuePtr setsFive = Fn("c", CreateArray("e"), Assign("ran", 1),
                         Method(Get("e"), "setParamValue", "p1", Get("long")),
                         Method(Get("e"), "setParamValue", "p2", Get("long")),
                         Method(Get("e"), "setParamValue", "p3", Get("long")),
                         Method(Get("e"), "setParamValue", "p4", Get("long")),
                         Method(Get("e"), "setParamValue", "p5", Get("long")), Return(0));
  ValuePtr empty = Fn("c", CreateArray("e"), Assign("ran", Add(Get("ran"), 1)), Return(0));
  ValuePtr first = Fn("c", CreateArray("e"), Assign("ran", 1), Return(0));
  struct Case {
    const char* what;
    ValuePtr first;
    ValuePtr rest;
    std::string eventName;
  } cases[] = {
      {"five parameters of 4,194,304 units, then small edits", setsFive, counted, "level_up"},
      {"empty callbacks after a 12 MB event name", first, empty, std::string(12 << 20, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    e.define("long", longText(u'w'));
    ASSERT_TRUE(loadThousand(e, {}, c.first, c.rest).ok());
    for (int event = 0; event < 3; ++event) {
      *e.counting.reads = 0;
      EXPECT_EQ(e.handle(APMPEvent(c.eventName, 1, noParameters())),
                script::kErrorInstructionBudget);
      EXPECT_GE(e.global("ran"), 1);
      EXPECT_LT(e.global("ran"), 100);
      EXPECT_LT(*e.counting.reads, kLooksPerBudget);
    }
  }
}

// A native that moves the test's clock on, as a callback busy for that long would.
class Pause final : public APMPNativeFunctionValue {
 public:
  Pause(std::shared_ptr<double> clock, double seconds)
      : APMPNativeFunctionValue(u"test.pause"), clock_(std::move(clock)), seconds_(seconds) {}
  ValuePtr invokeWithArguments(script::Arguments, const script::ScopePtr&,
                               script::ErrorSlot&) override {
    *clock_ += seconds_;
    return script::undefinedValue();
  }

 private:
  std::shared_ptr<double> clock_;
  double seconds_;
};

TEST(ScriptHostilePrograms, HostWorkBetweenCallbacksLooksAtTheDeadline) {
  // The first callback is busy for 0.6 s; the others do nothing, but each runs on a copy of an
  // event with a 48 KB name. On a clock paced by the work charged (a whole budget in 0.6 s) the
  // copies take the event past its deadline: it ends with code 18 before its thousandth
  // callback. With a short name the same callbacks all run.
  for (size_t nameBytes : {size_t{8}, size_t{48} << 10}) {
    SCOPED_TRACE(nameBytes);
    Engine e;
    auto paused = std::make_shared<double>(0);
    APMPRuntime& runtime = e.editing->runtime();
    runtime.setClockForTesting([paused, &runtime] {
      double units = runtime.getInstructionCount() +
                     static_cast<double>(script::tPendingWork) / script::kWorkPerInstruction;
      return *paused + units * 0.6 / APMPInstructionCountHardLimit;
    });
    e.editing->setModuleCreator([paused] { return std::make_shared<Pause>(paused, 0.6); },
                                u"test.pause");
    ValuePtr first = Fn("c", CreateArray("e"), Assign("ran", 1), Var("p"),
                        Assign("p", Call("require", {"test.pause"})), Call("p", {}), Return(0));
    ValuePtr empty = Fn("c", CreateArray("e"), Assign("ran", Add(Get("ran"), 1)), Return(0));
    ASSERT_TRUE(loadThousand(e, {}, first, empty).ok());
    for (int event = 0; event < 2; ++event) {
      *paused = 0;
      int code = e.handle(APMPEvent(std::string(nameBytes, 'n'), 1, noParameters()));
      if (nameBytes < 1024) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(e.global("ran"), 1000);
      } else {
        EXPECT_EQ(code, script::kErrorInstructionBudget);
        EXPECT_GT(e.global("ran"), 1);
        EXPECT_LT(e.global("ran"), 1000);
      }
    }
  }
}

// The callback keeps the event natives map in itself together with a text of 1,048,576 units
// made this event.
ValuePtr selfHolding() {
  return Fn("cb", CreateArray("e"), SetProperty(Get("e"), "self", Get("e")),
            SetProperty(Get("e"), "big", Add(Get("big"), Get("n"))), Assign("n", Add(Get("n"), 1)),
            Return(0));
}
Nodes selfHoldingSetup() {
  Nodes setup = script::program::doubled("big", "b", 20);
  setup.push_back(Var("n"));
  setup.push_back(Assign("n", 0));
  return setup;
}

TEST(ScriptHostilePrograms, TheEventNativesMapIsSweptWhateverItHolds) {
  // Each event's natives map holds itself and 2 MB: the collector frees it at the event's end,
  // so the runtime's count stays flat event after event instead of climbing to the cap.
  Engine e;
  ASSERT_TRUE(e.load(selfHoldingSetup(), selfHolding()).ok());
  ASSERT_EQ(e.handle(), 0);
  size_t afterFirst = e.editing->runtime().liveBytes();
  for (int event = 1; event < 100; ++event) {
    ASSERT_EQ(e.handle(), 0) << "event " << event;
    EXPECT_LE(e.editing->runtime().liveBytes(), afterFirst + (size_t{64} << 10))
        << "event " << event;
  }
}

TEST(ScriptHostilePrograms, AProgramDroppedForMemoryGivesAllOfItBack) {
  // Programs that keep more every event until the cap drops them, some through cycles of the
  // natives map and of modules: once dropped, the runtime's count is what it was before the
  // program loaded.
  struct Case {
    const char* what;
    ValuePtr keep;
  } cases[] = {
      {"in a global", Method(Get("kept"), "push", Add(Get("big"), Get("n")))},
      {"in the natives map holding itself",
       ExpressionList(SetProperty(Get("e"), "self", Get("e")),
                      SetProperty(Get("e"), "kept", Get("kept")),
                      Method(Get("kept"), "push", Add(Get("big"), Get("n"))))},
      {"in a module holding itself",
       ExpressionList(Var("m"), Assign("m", Call("require", {"internal.platform"})),
                      SetProperty(Get("m"), "self", Get("m")),
                      SetProperty(Get("m"), "kept", Get("kept")),
                      Method(Get("kept"), "push", Add(Get("big"), Get("n"))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(size_t{48} << 20);
    size_t before = e.editing->runtime().liveBytes();
    Nodes setup = selfHoldingSetup();
    setup.push_back(Var("kept"));
    setup.push_back(Assign("kept", CreateArray()));
    ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"), SetProperty(Get("e"), "own", Get("e")),
                                 c.keep, Assign("n", Add(Get("n"), 1)), Return(0)))
                    .ok());
    int code = 0;
    for (int event = 0; event < 100 && code == 0; ++event) code = e.handle();
    EXPECT_EQ(code, script::kErrorLimitExceeded);
    EXPECT_EQ(e.editing->runtime().liveBytes(), before);
    EXPECT_EQ(e.handle(), 0);
    EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_complete");
  }
}

// Sanitizers reserve far more address space for themselves than any limit here would leave, so
// under them the process runs without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimited = false;
#else
constexpr bool kAddressSpaceLimited = true;
#endif

// The child's side: runs `body` within 4 GB of address space (or `limit` more than the process
// maps now) and ends with 0 when it answered `expected`; the answer goes to stderr.
[[noreturn]] void answerWithinLimit(const std::function<std::string()>& body,
                                    const std::string& expected, size_t headroom) {
  if (kAddressSpaceLimited) {
    rlim_t bytes = rlim_t{4} << 30;
    if (headroom > 0) {
      size_t pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      bytes = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom;
    }
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  std::string out = body();
  std::fprintf(stderr, "answered: %s\n", out.c_str());
  std::fflush(stderr);
  _exit(out == expected ? 0 : 1);
}

size_t residentBytes() {
  size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ScriptHostilePrograms, ReloadingASelfHoldingProgramKeepsProcessMemoryFlat) {
  // A hundred configurations in turn load the program whose natives map holds itself and run
  // 32 events each: the process, limited to 4 GB, lives, and its memory stays where it was
  // after the tenth.
  testkit::expectInChild(
      [] {
        answerWithinLimit(
            [] {
              size_t atTenth = 0;
              for (int reload = 0; reload < 100; ++reload) {
                Engine e;
                if (!e.load(selfHoldingSetup(), selfHolding()).ok()) return std::string("load");
                for (int event = 0; event < 32; ++event) {
                  if (e.handle() != 0) return "event failed at reload " + std::to_string(reload);
                }
                if (reload == 9) atTenth = residentBytes();
              }
              size_t grown = residentBytes() > atTenth ? residentBytes() - atTenth : 0;
              return grown < (size_t{256} << 20) ? std::string("flat")
                                                 : "grew " + std::to_string(grown >> 20) + " MB";
            },
            "flat", 0);
      },
      ::testing::ExitedWithCode(0));
}

TEST(ScriptHostilePrograms, AnAllocationTheProcessCannotMakeEndsOnlyTheProgram) {
  // Far below the runtime's cap, the process itself runs out of memory (its address space is
  // limited to 64 MB more than it maps): the statement ends with code 19, the program is
  // dropped, and later events go on unedited.
  if (!kAddressSpaceLimited) {
    GTEST_SKIP() << "under a sanitizer the address space is not limited, so no allocation fails "
                    "below the runtime's cap";
  }
  testkit::expectInChild(
      [] {
        Engine e;
        e.define("big", longText(u'q', kLongName / 2));
        Nodes setup = {Var("kept"), Assign("kept", CreateArray()), Var("n"), Assign("n", 0)};
        ValuePtr keep =
            Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"),
               loopOf(64, Method(Get("kept"), "push", Add(Get("big"), Get("n")))), Return(0));
        if (!e.load(setup, keep).ok()) _exit(2);
        answerWithinLimit(
            [&] {
              std::string out;
              int code = 0;
              for (int event = 0; event < 10 && code == 0; ++event) code = e.handle();
              out += "code " + std::to_string(code) + ";";
              for (int event = 0; event < 2; ++event) {
                int later = e.handle();
                if (later != 0 ||
                    e.editing->eventContext().outputEvent().name() != "level_complete") {
                  out += "later event " + std::to_string(later) + " " +
                         e.editing->eventContext().outputEvent().name() + ";";
                }
              }
              return out;
            },
            "code 19;", size_t{64} << 20);
      },
      ::testing::ExitedWithCode(0));
}

// A module whose making is seen by the test: a program whose first statement asks for it has
// begun to run.
void probe(APMPEventEditing& editing, std::shared_ptr<bool> made) {
  editing.setModuleCreator(
      [made] {
        *made = true;
        return std::make_shared<APMPNativeFunctionValue>(u"test.probe");
      },
      u"test.probe");
}

TEST(ScriptHostilePrograms, ALoadIsBoundedBeforeAnythingOfItRuns) {
  // A program of 100,000 literals after a first statement that asks for a module: its
  // conversion counts its memory and looks at the deadline, so under a small cap, or on a
  // clock past the deadline, the load fails with its code and nothing of the program runs.
  // Within both, the same program loads and runs.
  Nodes statements = {Call("require", {"test.probe"})};
  for (int i = 0; i < 100'000; ++i) statements.push_back(Node(0.5));
  statements.push_back(Registrar(
      "r", Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"), Return(0))));
  auto program = programWith(statements, {{"r", {CreateObject("type", "edit")}}});
  struct Case {
    const char* what;
    size_t cap;
    double clockAfterStart;
    int code;
  } cases[] = {
      {"within both", script::kMaxLiveBytes, 0, 0},
      {"past a 4 MB cap", size_t{4} << 20, 0, script::kErrorLimitExceeded},
      {"past the deadline", script::kMaxLiveBytes, 100, script::kErrorInstructionBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(c.cap);
    // Read once as it is set and once as the load starts; later, by the conversion's looks.
    auto reads = std::make_shared<int>(0);
    e.editing->runtime().setClockForTesting(
        [reads, later = c.clockAfterStart] { return (*reads)++ < 2 ? 0.0 : later; });
    auto made = std::make_shared<bool>(false);
    probe(*e.editing, made);
    auto loaded = e.editing->loadProgram(*program);
    EXPECT_EQ(loaded.ok() ? 0 : static_cast<int>(loaded.error().code), c.code);
    EXPECT_EQ(*made, c.code == 0);
    e.editing->runtime().setClockForTesting(script::testing::frozenClock);
    EXPECT_EQ(e.handle(), 0);
    EXPECT_EQ(e.editing->eventContext().outputEvent().name(),
              c.code == 0 ? "edited" : "level_complete");
  }
}

TEST(ScriptHostilePrograms, ACanonicalSearchOfALongTextNeedsNoCopyOfIt) {
  // 4,194,304 Hangul syllables, each decomposing into two or three code points, are searched
  // a piece at a time: a match near the start is found at once, and a search of the whole
  // text ends with the budget's code 18, every event, instead of a whole canonical copy
  // passing the cap and dropping the program.
  Engine e;
  std::u16string text(kLongName, u'\uAC00');
  text[1000] = u'x';
  e.define("t", APMPStringValue::make(text));
  Nodes setup = {Var("found")};
  ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"), Assign("found", -2),
                               Assign("found", Method(Get("t"), "indexOf", "x")),
                               Method(Get("t"), "indexOf", "y"), Return(0)))
                  .ok());
  for (int event = 0; event < 3; ++event) {
    EXPECT_EQ(e.handle(), script::kErrorInstructionBudget) << "event " << event;
    EXPECT_EQ(e.global("found"), 1000);
  }
}

}  // namespace
