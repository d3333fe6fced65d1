#!/usr/bin/env python3
"""Emits the slot tables, the per-message functions and the message classes of the measurement
protocol from the same .proto files that nanopb's generator reads.

A field's slot is its 0-based declaration position among the fields that have one; nanopb's
own descriptors sort fields by tag, so the declaration order is read from the .proto text.
Trailing comments carry what the wire schema cannot say:
  "kind: enum"     an int32 field whose type code is enum
  "slot: none"     a field that is parsed and dropped, never stored
  "record: none"   a message with no record or functions
  "wrapper: none"  a message with a record but no message class
"""

import argparse
import os
import re
import sys

PACKAGE_PREFIX = "dezazizeduruvi_"

KIND_CODES = {
    "bool": 0x20, "enum": 0x40, "int32": 0x80, "uint32": 0x100, "int64": 0x200,
    "uint64": 0x400, "float": 0x800, "double": 0x1000, "string": 0x2000,
    "message": 0x4000, "bytes": 0x8000,
}
OPTIONAL, REPEATED = 0x2, 0x8
VARINT_KINDS = {"enum", "int32", "uint32", "int64", "uint64"}
REPEATED_KINDS = VARINT_KINDS | {"string", "bytes", "message"}

MESSAGE_RE = re.compile(r"^message\s+(\w+)\s*\{\s*(?://\s*(.*))?$")
FIELD_RE = re.compile(
    r"^(optional|repeated)\s+([\w.]+)\s+(\w+)\s*=\s*(\d+)\s*(?:\[[^\]]*\])?\s*;\s*(?://\s*(.*))?$")


class Field:
    def __init__(self, label, type_name, name, tag, notes):
        self.label, self.type_name, self.name, self.tag = label, type_name, name, int(tag)
        self.notes = notes
        self.kind = None
        self.message = None

    @property
    def repeated(self):
        return self.label == "repeated"

    @property
    def code(self):
        return (REPEATED if self.repeated else OPTIONAL) | KIND_CODES[self.kind]

    @property
    def has_slot(self):
        return "slot: none" not in self.notes


class Message:
    def __init__(self, path, notes):
        self.path = path
        self.name = path[-1]
        self.notes = notes
        self.fields = []

    @property
    def c_type(self):
        return PACKAGE_PREFIX + "_".join(self.path)

    @property
    def has_record(self):
        return "record: none" not in self.notes

    @property
    def has_wrapper(self):
        return self.has_record and "wrapper: none" not in self.notes

    @property
    def slots(self):
        return [f for f in self.fields if f.has_slot]

    @property
    def stem(self):
        return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", self.name).lower()


def parse(paths):
    messages = []
    for path in paths:
        stack = []
        with open(path, encoding="utf-8") as source:
            for number, raw in enumerate(source, 1):
                line = raw.strip()
                if not line or line.startswith("//"):
                    continue
                match = MESSAGE_RE.match(line)
                if match:
                    stack.append(Message([m.name for m in stack] + [match.group(1)],
                                         match.group(2) or ""))
                    messages.append(stack[-1])
                    continue
                match = FIELD_RE.match(line)
                if match:
                    if not stack:
                        sys.exit(f"{path}:{number}: field outside a message")
                    stack[-1].fields.append(Field(*match.groups()[:4], match.group(5) or ""))
                    continue
                if line == "}":
                    if not stack:
                        sys.exit(f"{path}:{number}: unbalanced brace")
                    stack.pop()
                    continue
                if re.match(r"^(syntax|package|import)\b", line):
                    continue
                sys.exit(f"{path}:{number}: cannot read: {line}")
    by_name = {}
    for message in messages:
        if message.name in by_name:
            sys.exit(f"message name {message.name} is not unique")
        by_name[message.name] = message
    for message in messages:
        for field in message.fields:
            if field.type_name in KIND_CODES and field.type_name != "message":
                field.kind = field.type_name
                if "kind: enum" in field.notes:
                    if field.type_name != "int32":
                        sys.exit(f"{message.name}.{field.name}: only int32 fields can be enums")
                    field.kind = "enum"
            else:
                target = by_name.get(field.type_name.split(".")[-1])
                if target is None:
                    sys.exit(f"{message.name}.{field.name}: unknown type {field.type_name}")
                field.kind, field.message = "message", target
            if field.has_slot and message.has_record:
                if field.repeated and field.kind not in REPEATED_KINDS:
                    sys.exit(f"{message.name}.{field.name}: repeated {field.kind} is not supported")
                if field.kind == "message" and not field.message.has_record:
                    sys.exit(f"{message.name}.{field.name}: {field.message.name} has no record")
    return [m for m in messages if m.has_record]


def two_pass(message, seen=()):
    for field in message.slots:
        if field.repeated:
            return True
        if field.kind == "message" and field.message not in seen:
            if two_pass(field.message, seen + (message,)):
                return True
    return False


def item_messages(messages):
    return {f.message.name for m in messages for f in m.slots if f.repeated and f.message}


def emit_public_header(messages):
    out = ["// Generated by gen_messages.py from the measurement .proto files. Do not edit.",
           "#pragma once", "", '#include "measurement/messages/message_base.h"', "",
           "namespace apmpb {"]
    out += [f"extern const MessageDescriptor k{m.name};" for m in messages]
    out += ["}  // namespace apmpb", ""]
    for m in messages:
        s = m.stem
        out += [
            f"extern const char* const APMPB{m.name}MessageId;",
            f"int apmpb_init_{s}(message_info* record);",
            f"int apmpb_free_{s}_field(message_info* record, int32_t index);",
            f"int apmpb_free_{s}(message_info* record);",
            f"int apmpb_copy_{s}(message_info** destination, const message_info* source);",
            f"int apmpb_decode_{s}(const uint8_t* bytes, size_t length, message_info* record);",
            f"int32_t apmpb_encode_{s}(const message_info* record, uint8_t** result);",
        ]
        if two_pass(m):
            out.append(f"int apmpb_alloc_{s}_arrays(message_info* record);")
        out.append("")
    for m in messages:
        if not m.has_wrapper:
            continue
        out += [
            f"class APMPB{m.name} final : public apmpb::Message<APMPB{m.name}> {{",
            " public:",
            "  using Message::Message;",
            f"  static const apmpb::MessageDescriptor& descriptor() noexcept "
            f"{{ return apmpb::k{m.name}; }}",
            "};", ""]
    return "\n".join(out)


def emit_internal_header(messages, pb_headers):
    items = item_messages(messages)
    out = ["// Generated by gen_messages.py from the measurement .proto files. Do not edit.",
           "#pragma once", "", '#include "measurement/messages/messages.gen.h"']
    out += [f'#include "{h}"' for h in pb_headers]
    out.append("")
    for m in messages:
        s, t = m.stem, m.c_type
        out += [
            f"void apmpb_populate_{s}_info(const {t}* structure, message_info* record);",
            f"int apmpb_set_{s}_decoders(message_info* record, {t}* structure);",
            f"int apmpb_set_{s}_encoders(const message_info* record, {t}* structure);",
        ]
        if m.name in items:
            out += [
                f"bool apmpb_decode_repeated_{s}(pb_istream_t* stream, const pb_field_t* field, "
                "void** arg);",
                f"bool apmpb_encode_repeated_{s}(pb_ostream_t* stream, const pb_field_t* field, "
                "void* const* arg);",
            ]
        out.append("")
    return "\n".join(out)


def emit_source(messages):
    items = item_messages(messages)
    out = ["// Generated by gen_messages.py from the measurement .proto files. Do not edit.",
           '#include "measurement/messages/messages_internal.gen.h"', "",
           "#include <cstddef>", ""]
    for m in messages:
        out.append(f'static constexpr char k{m.name}Name[] = "{m.name}";')
        out.append(f"const char* const APMPB{m.name}MessageId = k{m.name}Name;")
    out.append("")
    for m in messages:
        codes = ", ".join(f"0x{f.code:x}" for f in m.slots)
        out.append(f"static const uint32_t k{m.name}FieldTypes[] = {{{codes}}};")
    out.append("")
    for m in messages:
        out.append(f"static const apmpb::SlotDescriptor k{m.name}Slots[] = {{")
        for f in m.slots:
            sub = f"&apmpb::k{f.message.name}" if f.message else "nullptr"
            callback = f.repeated or f.kind in ("string", "bytes")
            has = "apmpb::kNoMember" if callback else f"offsetof({m.c_type}, has_{f.name})"
            out.append(f'    {{{f.tag}, 0x{f.code:x}, {sub}, "{f.name}", '
                       f"offsetof({m.c_type}, {f.name}), {has}}},")
        out.append("};")
    out.append("")
    out.append("namespace apmpb {")
    for m in messages:
        s = m.stem
        item = m.name in items
        out += [
            f"const MessageDescriptor k{m.name} = {{",
            f"    k{m.name}Name, {len(m.slots)}, k{m.name}FieldTypes, k{m.name}Slots,",
            f"    {m.c_type}_fields, sizeof({m.c_type}), {'true' if two_pass(m) else 'false'},",
            f"    apmpb_init_{s}, apmpb_free_{s}_field, apmpb_copy_{s},",
            f"    {'apmpb_decode_repeated_' + s if item else 'nullptr'}, "
            f"{'apmpb_encode_repeated_' + s if item else 'nullptr'},",
            "};",
            f"static_assert({len(m.slots)} <= kMaxSlotCount);"]
    out.append("")
    out.append("static const MessageDescriptor* const kAllMessages[] = {")
    out += [f"    &k{m.name}," for m in messages]
    out += ["};", "",
            "std::span<const MessageDescriptor* const> allMessages() { return kAllMessages; }",
            "}  // namespace apmpb", ""]
    for m in messages:
        s, t, d = m.stem, m.c_type, f"apmpb::k{m.name}"
        out += [
            f"int apmpb_init_{s}(message_info* record) {{ return apmpb::init({d}, record); }}",
            f"int apmpb_free_{s}_field(message_info* record, int32_t index) {{",
            f"  return apmpb::freeField({d}, record, index);", "}",
            f"int apmpb_free_{s}(message_info* record) {{ return apmpb::freeRecord({d}, record); }}",
            f"int apmpb_copy_{s}(message_info** destination, const message_info* source) {{",
            f"  return apmpb::copy({d}, destination, source);", "}",
            f"int apmpb_decode_{s}(const uint8_t* bytes, size_t length, message_info* record) {{",
            f"  return apmpb::decode({d}, bytes, length, record);", "}",
            f"int32_t apmpb_encode_{s}(const message_info* record, uint8_t** result) {{",
            f"  return apmpb::encode({d}, record, result);", "}",
            f"void apmpb_populate_{s}_info(const {t}* structure, message_info* record) {{",
            f"  apmpb::populate({d}, structure, record);", "}",
            f"int apmpb_set_{s}_decoders(message_info* record, {t}* structure) {{",
            f"  return apmpb::setDecoders({d}, record, structure);", "}",
            f"int apmpb_set_{s}_encoders(const message_info* record, {t}* structure) {{",
            f"  return apmpb::setEncoders({d}, record, structure);", "}",
        ]
        if two_pass(m):
            out += [f"int apmpb_alloc_{s}_arrays(message_info* record) {{",
                    f"  return apmpb::allocArrays({d}, record);", "}"]
        if m.name in items:
            out += [
                f"bool apmpb_decode_repeated_{s}(pb_istream_t* stream, const pb_field_t* field, "
                "void** arg) {",
                f"  return apmpb::decodeRepeated({d}, stream, field, arg);", "}",
                f"bool apmpb_encode_repeated_{s}(pb_ostream_t* stream, const pb_field_t* field, "
                "void* const* arg) {",
                f"  return apmpb::encodeRepeated({d}, stream, field, arg);", "}",
            ]
        out.append("")
    return "\n".join(out)


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as current:
            if current.read() == text:
                return
    with open(path, "w", encoding="utf-8") as target:
        target.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True, help="directory of the generated files")
    parser.add_argument("protos", nargs="+")
    args = parser.parse_args()
    messages = parse(args.protos)
    pb_headers = [os.path.splitext(os.path.basename(p))[0] + ".pb.h" for p in args.protos]
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, "messages.gen.h"), emit_public_header(messages))
    write_if_changed(os.path.join(args.out, "messages_internal.gen.h"),
                     emit_internal_header(messages, pb_headers))
    write_if_changed(os.path.join(args.out, "messages.gen.cpp"), emit_source(messages))


if __name__ == "__main__":
    main()
