// The schema as compiled into the program: every file, message, field, enum
// value, reserved number and name and service method, walked from the
// descriptors and compared with the table in testdata/schema.tsv; and the
// real marloxctl carrying the four files it registers when it starts.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/prozess.h"

namespace marlox::v1 {
namespace {

namespace pb = google::protobuf;

const std::vector<std::string> kFiles = {"marlox/v1/common.proto", "marlox/v1/state.proto",
                                         "marlox/v1/agent.proto", "marlox/v1/ssh.proto"};

std::string row(std::initializer_list<std::string> cells) {
  std::string out;
  for (const std::string& c : cells) out += (out.empty() ? "" : "\t") + c;
  return out;
}

std::string shortName(const std::string& full) {
  const std::string pkg = "marlox.v1.";
  return full.starts_with(pkg) ? full.substr(pkg.size()) : full;
}

std::string typeOf(const pb::FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + typeOf(f->message_type()->map_key()) + "," +
           typeOf(f->message_type()->map_value()) + ">";
  }
  if (f->message_type() != nullptr) return shortName(f->message_type()->full_name());
  if (f->enum_type() != nullptr) return shortName(f->enum_type()->full_name());
  return f->type_name();
}

std::string labelOf(const pb::FieldDescriptor* f) {
  if (f->is_map()) return "map";
  if (f->is_repeated()) return "repeated";
  if (f->real_containing_oneof() != nullptr) return "oneof:" + f->real_containing_oneof()->name();
  if (f->has_optional_keyword()) return "optional";
  return "plain";
}

// Reserved numbers as "n" or "a-b" (inclusive), adjacent ranges joined so that
// `reserved 8, 9` and `reserved 8 to 9` read the same.
std::vector<std::string> joinRanges(std::vector<std::pair<int, int>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<int, int>> joined;
  for (const auto& r : ranges) {
    if (!joined.empty() && joined.back().second + 1 >= r.first) {
      joined.back().second = std::max(joined.back().second, r.second);
    } else {
      joined.push_back(r);
    }
  }
  std::vector<std::string> out;
  for (const auto& [a, b] : joined) {
    out.push_back(a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b));
  }
  return out;
}

void walkMessage(const pb::Descriptor* m, std::vector<std::string>& rows) {
  const std::string name = shortName(m->full_name());
  for (int i = 0; i < m->field_count(); ++i) {
    const pb::FieldDescriptor* f = m->field(i);
    rows.push_back(
        row({"field", name, f->name(), std::to_string(f->number()), typeOf(f), labelOf(f)}));
    // JSON names must stay the defaults, and fields carry no options.
    if (f->has_json_name() || f->options().ByteSizeLong() != 0) {
      rows.push_back(row({"options", name, f->name()}));
    }
  }
  for (int i = 0; i < m->nested_type_count(); ++i) {
    if (!m->nested_type(i)->options().map_entry()) {
      rows.push_back(row({"nested", name, m->nested_type(i)->name()}));
    }
  }
  for (int i = 0; i < m->enum_type_count(); ++i) {
    rows.push_back(row({"nested", name, m->enum_type(i)->name()}));
  }
  std::vector<std::pair<int, int>> ranges;
  for (int i = 0; i < m->reserved_range_count(); ++i) {
    ranges.emplace_back(m->reserved_range(i)->start, m->reserved_range(i)->end - 1);
  }
  for (const std::string& r : joinRanges(ranges)) rows.push_back(row({"reserved", name, r}));
  for (int i = 0; i < m->reserved_name_count(); ++i) {
    rows.push_back(row({"reserved", name, m->reserved_name(i)}));
  }
}

void walkEnum(const pb::EnumDescriptor* e, std::vector<std::string>& rows) {
  const std::string name = shortName(e->full_name());
  for (int i = 0; i < e->value_count(); ++i) {
    rows.push_back(
        row({"value", name, e->value(i)->name(), std::to_string(e->value(i)->number())}));
  }
  std::vector<std::pair<int, int>> ranges;
  for (int i = 0; i < e->reserved_range_count(); ++i) {
    ranges.emplace_back(e->reserved_range(i)->start, e->reserved_range(i)->end);
  }
  for (const std::string& r : joinRanges(ranges)) rows.push_back(row({"reserved", name, r}));
  for (int i = 0; i < e->reserved_name_count(); ++i) {
    rows.push_back(row({"reserved", name, e->reserved_name(i)}));
  }
}

// The rows of one file in declaration order. Descriptors keep messages and
// enums apart, so all messages come first, then the enums, then the services.
std::vector<std::string> walkFile(const pb::FileDescriptor* file) {
  std::vector<std::string> rows;
  std::string imports;
  for (int i = 0; i < file->dependency_count(); ++i) {
    imports += (i ? "," : "") + file->dependency(i)->name();
  }
  rows.push_back(row({"file", file->name(), imports.empty() ? "-" : imports}));
  for (int i = 0; i < file->message_type_count(); ++i) walkMessage(file->message_type(i), rows);
  for (int i = 0; i < file->enum_type_count(); ++i) walkEnum(file->enum_type(i), rows);
  for (int i = 0; i < file->service_count(); ++i) {
    const pb::ServiceDescriptor* s = file->service(i);
    for (int j = 0; j < s->method_count(); ++j) {
      const pb::MethodDescriptor* m = s->method(j);
      const bool bidi = m->client_streaming() && m->server_streaming();
      const bool unary = !m->client_streaming() && !m->server_streaming();
      rows.push_back(row({"method", s->name(), m->name(), shortName(m->input_type()->full_name()),
                          shortName(m->output_type()->full_name()),
                          unary  ? "unary"
                          : bidi ? "bidi-stream"
                                 : "one-way-stream"}));
    }
  }
  return rows;
}

std::vector<std::string> tableRows() {
  std::istringstream in(
      testing::ReadFile(std::string(MARLOX_SOURCE_DIR) + "/proto/testdata/schema.tsv"));
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') rows.push_back(line);
  }
  return rows;
}

std::string describeDifference(const std::vector<std::string>& want,
                               const std::vector<std::string>& got) {
  std::ostringstream msg;
  const std::multiset<std::string> w(want.begin(), want.end()), g(got.begin(), got.end());
  for (const std::string& r : want) {
    if (!g.contains(r)) msg << "missing from the schema:   " << r << "\n";
  }
  for (const std::string& r : got) {
    if (!w.contains(r)) msg << "not in the table:          " << r << "\n";
  }
  if (msg.str().empty()) {
    const auto at = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
    msg << "same rows, other order; first difference: table " << *at.first << " / schema "
        << *at.second << "\n";
  }
  return msg.str();
}

TEST(Schema, DescriptorsMatchTheTableRowForRow) {
  std::vector<std::string> got;
  for (const std::string& name : kFiles) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name << " is not in the generated pool";
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
    EXPECT_EQ(file->package(), "marlox.v1") << name;
    const std::vector<std::string> rows = walkFile(file);
    got.insert(got.end(), rows.begin(), rows.end());
  }
  const std::vector<std::string> want = tableRows();
  ASSERT_GT(want.size(), 600u) << "the table was not read whole";
  if (got != want) ADD_FAILURE() << describeDifference(want, got);
}

// The shipped binary, not a test binary, carries each file in the form the
// runtime registers: protoc embeds the serialized descriptor beside the static
// initializer that hands it to the runtime before main runs, and the linker
// keeps or drops the two together. Their places follow the link order, which
// is also the order of the initializers.
TEST(Schema, MarloxctlCarriesTheFourFilesInImportOrder) {
  const std::string binary = testing::ReadFile(MARLOX_BIN);
  std::size_t previous = 0;
  for (const std::string& name : kFiles) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    const std::string serialized = proto.SerializeAsString();
    const std::size_t at = binary.find(serialized);
    ASSERT_NE(at, std::string::npos) << name << " is not in " << MARLOX_BIN;
    EXPECT_EQ(binary.find(serialized, at + 1), std::string::npos) << name << " is there twice";
    EXPECT_GT(at, previous) << name << " comes before the files it follows";
    previous = at;
  }
  // Registration happens before main: a broken or doubly registered file
  // would stop the program here.
  const testing::RunOutcome r = testing::RunMarloxctl({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace marlox::v1
