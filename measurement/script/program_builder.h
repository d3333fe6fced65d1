// Builds program messages from statement trees, for tests and benchmarks:
//   programWith({DefineFunction("on_edit", ...)}, {{"on_edit", {CreateObject("type", "edit")}}})
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/messages.h"
#include "measurement/script/tree_builder.h"

namespace script::program {

// The syntax-tree node of a literal or a statement.
inline std::shared_ptr<APMPBRuntimeEntity> entityFrom(const ValuePtr& value) {
  auto node = APMPBRuntimeEntity::initWithMessageInfo(nullptr);
  if (value->isStatement()) {
    const auto* statement = as<APMPStatementValue>(value);
    NANOSetInt32(node.get(), 0, 4);
    std::vector<std::shared_ptr<APMPBRuntimeEntity>> arguments;
    for (const auto& argument : statement->arguments()) arguments.push_back(entityFrom(argument));
    NANOSetArray(node.get(), 1, arguments);
    NANOSetString(node.get(), 2, toUtf8(statement->functionName()));
  } else if (value->isString()) {
    NANOSetInt32(node.get(), 0, 1);
    NANOSetString(node.get(), 3, toUtf8(as<APMPStringValue>(value)->value()));
  } else if (value->isNumber()) {
    NANOSetInt32(node.get(), 0, 2);
    NANOSetDouble(node.get(), 5, as<APMPNumberValue>(value)->value());
  } else if (value->isBoolean()) {
    NANOSetInt32(node.get(), 0, 3);
    NANOSetBool(node.get(), 4, as<APMPBooleanValue>(value)->value());
  }
  return node;
}

struct Activity {
  std::string name;
  tree::Nodes data;
};

inline std::shared_ptr<APMPBProgram> programWith(const tree::Nodes& statements,
                                                 const std::vector<Activity>& activities = {}) {
  auto program = APMPBProgram::initWithMessageInfo(nullptr);
  std::vector<std::shared_ptr<APMPBRuntimeEntity>> nodes;
  for (const auto& statement : statements) nodes.push_back(entityFrom(statement.value));
  NANOSetArray(program.get(), 0, nodes);
  if (!activities.empty()) {
    std::vector<std::shared_ptr<APMPBOgtActivity>> items;
    for (const auto& activity : activities) {
      auto item = APMPBOgtActivity::initWithMessageInfo(nullptr);
      NANOSetString(item.get(), 0, activity.name);
      std::vector<std::shared_ptr<APMPBRuntimeEntity>> data;
      for (const auto& datum : activity.data) data.push_back(entityFrom(datum.value));
      NANOSetArray(item.get(), 1, data);
      items.push_back(std::move(item));
    }
    auto list = APMPBOgtActivities::initWithMessageInfo(nullptr);
    NANOSetArray(list.get(), 0, items);
    NANOSetMessage(program.get(), 1, list.get());
  }
  return program;
}

// A top-level function `name` that registers `callback` with the options it is handed.
inline ValuePtr Registrar(std::string_view name, ValuePtr callback) {
  using namespace tree;
  return DefineFunction(name, CreateArray("options"), Var("register"),
                        Assign("register", Call("require", {"internal.registerCallback"})),
                        Call("register", {"unused", callback, Get("options")}));
}

// Top-level statements setting the global `name` to `piece` doubled `doublings` times.
inline tree::Nodes doubled(const char* name, const char* piece, int doublings) {
  using namespace tree;
  return {Var(name), Assign(name, piece), Var("d"), Assign("d", 0),
          While(LessThan(Get("d"), doublings),
                ExpressionList(Assign(name, Method(Get(name), "concat", Get(name))),
                               Assign("d", Add(Get("d"), 1))),
                false, Quote())};
}

// `units` or a little more of prose whose words never come twice in a row, nor end in how the
// next begins: "w" and letters a-v.
inline std::u16string prose(size_t units) {
  std::u16string out;
  for (size_t i = 1; out.size() < units; ++i) {
    out += u"w";
    for (size_t n = i; n > 0; n /= 22) out += static_cast<char16_t>(u'a' + n % 22);
    out += i % 9 == 8 ? u".\n" : u" ";
  }
  return out;
}

}  // namespace script::program
