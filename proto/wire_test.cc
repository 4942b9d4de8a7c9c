// How the generated messages behave on the wire and in JSON where agent and
// Control Plane depend on it: empty messages, oneofs, presence, maps, open
// enums, decoding by field number, retired fields and JSON names. The wire
// bytes are written by hand here, independent of the runtime's encoder.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "marlox/v1/agent.pb.h"
#include "marlox/v1/ssh.pb.h"
#include "marlox/v1/state.pb.h"

namespace marlox::v1 {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}

std::string varintField(int number, uint64_t v) { return varint(number << 3 | 0) + varint(v); }

std::string lenField(int number, std::string_view payload) {
  return varint(number << 3 | 2) + varint(payload.size()) + std::string(payload);
}

std::unique_ptr<pb::Message> newMessage(const std::string& full_name) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

TEST(Wire, EveryMessageWithNothingSetIsZeroBytesAndDecodesEqual) {
  int seen = 0;
  for (const char* file : {"marlox/v1/common.proto", "marlox/v1/state.proto",
                           "marlox/v1/agent.proto", "marlox/v1/ssh.proto"}) {
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(file);
    ASSERT_NE(f, nullptr) << file;
    for (int i = 0; i < f->message_type_count(); ++i, ++seen) {
      const std::string name = f->message_type(i)->full_name();
      std::unique_ptr<pb::Message> empty = newMessage(name), back = newMessage(name);
      ASSERT_NE(empty, nullptr) << name;
      EXPECT_EQ(empty->SerializeAsString(), "") << name;
      ASSERT_TRUE(back->ParseFromString("")) << name;
      EXPECT_TRUE(MessageDifferencer::Equals(*empty, *back)) << name;
    }
  }
  EXPECT_EQ(seen, 74);
  AgentMessage agent;
  ServerMessage server;
  ASSERT_TRUE(agent.ParseFromString("") && server.ParseFromString(""));
  EXPECT_EQ(agent.payload_case(), AgentMessage::PAYLOAD_NOT_SET);
  EXPECT_EQ(server.payload_case(), ServerMessage::PAYLOAD_NOT_SET);
}

TEST(Wire, SecondOneofMemberReplacesTheFirst) {
  AgentMessage m;
  m.mutable_hello()->set_server_id(7);
  m.mutable_heartbeat()->set_load1(0.5);
  EXPECT_EQ(m.payload_case(), AgentMessage::kHeartbeat);
  EXPECT_FALSE(m.has_hello());
  EXPECT_EQ(m.hello().server_id(), 0);

  // Both members on the wire: the later one wins, the earlier leaves no trace.
  ASSERT_TRUE(m.ParseFromString(lenField(1, varintField(1, 7)) + lenField(2, "")));
  EXPECT_EQ(m.payload_case(), AgentMessage::kHeartbeat);
  EXPECT_EQ(m.hello().server_id(), 0);

  TerminalCommand t;
  ASSERT_TRUE(t.ParseFromString(lenField(1, "s1") + lenField(3, "ls\n") + varintField(5, 1)));
  EXPECT_EQ(t.action_case(), TerminalCommand::kClose);
  EXPECT_EQ(t.input(), "");
  EXPECT_EQ(t.session_id(), "s1") << "a field outside the oneof stays";
  t.set_input("exit\n");
  EXPECT_EQ(t.action_case(), TerminalCommand::kInput);
  EXPECT_FALSE(t.close());
}

TEST(Wire, OptionalFieldsKeepAnExplicitZeroPlainFieldsDoNot) {
  Heartbeat hb;
  EXPECT_FALSE(hb.has_oom_kills());
  hb.set_oom_kills(0);
  EXPECT_TRUE(hb.has_oom_kills());
  EXPECT_EQ(hb.SerializeAsString(), varintField(15, 0));
  EXPECT_FALSE(MessageDifferencer::Equals(hb, Heartbeat()));
  Heartbeat back;
  ASSERT_TRUE(back.ParseFromString(varintField(15, 0)));
  EXPECT_TRUE(back.has_oom_kills());
  back.clear_oom_kills();
  EXPECT_EQ(back.SerializeAsString(), "");

  // A plain field has no presence: zero is not sent, and a zero on the wire
  // is the same as none.
  Heartbeat plain;
  plain.set_memory_total_bytes(0);
  EXPECT_EQ(plain.SerializeAsString(), "");
  ASSERT_TRUE(plain.ParseFromString(varintField(3, 0)));
  EXPECT_EQ(plain.SerializeAsString(), "");

  PhpSettings php;
  EXPECT_FALSE(php.has_opcache_validate_timestamps());
  EXPECT_FALSE(php.has_opcache_revalidate_freq());
  php.set_opcache_validate_timestamps(false);
  php.set_opcache_revalidate_freq(0);
  php.set_display_errors(false);
  EXPECT_EQ(php.SerializeAsString(), varintField(25, 0) + varintField(26, 0));
  PhpSettings php_back;
  ASSERT_TRUE(php_back.ParseFromString(php.SerializeAsString()));
  EXPECT_TRUE(php_back.has_opcache_validate_timestamps());
  EXPECT_TRUE(php_back.has_opcache_revalidate_freq());
  EXPECT_FALSE(php_back.opcache_validate_timestamps());
}

TEST(Wire, MapKeyTwiceKeepsTheLastValueAndAnEmptyKeyIsAnEntry) {
  RunCommand cmd;
  ASSERT_TRUE(cmd.ParseFromString(lenField(3, lenField(1, "user") + lenField(2, "alt")) +
                                  lenField(3, lenField(1, "user") + lenField(2, "neu")) +
                                  lenField(3, lenField(1, "pfad") + lenField(2, "/srv"))));
  EXPECT_EQ(cmd.args_size(), 2);
  EXPECT_EQ(cmd.args().at("user"), "neu");
  EXPECT_EQ(cmd.args().at("pfad"), "/srv");

  // The key left out of the entry is the empty key.
  NodeState state;
  ASSERT_TRUE(state.ParseFromString(lenField(6, lenField(2, "ohne"))));
  ASSERT_EQ(state.globals().count(""), 1u);
  EXPECT_EQ(state.globals().at(""), "ohne");
  NodeState back;
  ASSERT_TRUE(back.ParseFromString(state.SerializeAsString()));
  EXPECT_EQ(back.globals().at(""), "ohne");
}

TEST(Wire, CommandTypeNumbersTheEnumDoesNotListSurvive) {
  // 12 and 101 are retired numbers, 999 was never given out; -1 is a ten-byte varint.
  for (const int number : {12, 101, 999, -1}) {
    const std::string bytes = lenField(1, "c-1") + varintField(2, static_cast<uint64_t>(number));
    RunCommand cmd;
    ASSERT_TRUE(cmd.ParseFromString(bytes)) << number;
    EXPECT_FALSE(CommandType_IsValid(number)) << number;
    EXPECT_EQ(static_cast<int>(cmd.type()), number);
    EXPECT_EQ(cmd.SerializeAsString(), bytes) << number;
  }
  EXPECT_EQ(CommandType_Name(COMMAND_MOVE_CLEANUP), "COMMAND_MOVE_CLEANUP");
  CommandType parsed = COMMAND_UNSPECIFIED;
  ASSERT_TRUE(CommandType_Parse("COMMAND_WANDERUNG", &parsed));
  EXPECT_EQ(parsed, 144);
  EXPECT_FALSE(CommandType_Parse("COMMAND_MIGRATE_READ", &parsed)) << "a retired name";
}

struct WireCase {
  const char* message;
  std::string bytes;
  const char* expected;  // text form, which names fields instead of numbering them
  int unknown_fields;
};

TEST(Wire, FieldsDecodeByNumberAndRetiredNumbersStayUnknown) {
  const WireCase cases[] = {
      // numbers declared out of order
      {"marlox.v1.VirtualHost",
       lenField(8, lenField(1, "8.3")) + lenField(21, "htdocs") + varintField(7, 2),
       R"(php { version: "8.3" } directory: "htdocs" mode: VHOST_NGINX_APACHE)", 0},
      {"marlox.v1.Ftp", lenField(7, "ftp.example.org") + varintField(4, 30000),
       R"(tls_cert_hostname: "ftp.example.org" passive_port_start: 30000)", 0},
      {"marlox.v1.NodeState",
       lenField(11, lenField(1, "s3")) + lenField(12, varintField(1, 1)) +
           lenField(15, lenField(2, "enforce")),
       R"(storage { type: "s3" } updates { enabled: true } apparmor { mode: "enforce" })", 0},
      // retired numbers: kept as bytes, no declared field set
      {"marlox.v1.PhpSettings", lenField(8, "memory_limit = 1G"), "", 1},
      {"marlox.v1.PhpSettings", lenField(1, "8.2") + varintField(8, 1), R"(version: "8.2")", 1},
      {"marlox.v1.NodeSettings", lenField(8, "https://git.example/app.git") + lenField(9, "main"),
       "", 2},
      {"marlox.v1.DockerSettings", varintField(2, 8080) + lenField(3, lenField(1, "/api")),
       "published_port: 8080", 1},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.message + std::string(" ") + c.expected);
    std::unique_ptr<pb::Message> got = newMessage(c.message), want = newMessage(c.message);
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(got->ParseFromString(c.bytes));
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.expected, want.get()));
    const pb::Reflection* refl = got->GetReflection();
    EXPECT_EQ(refl->GetUnknownFields(*got).field_count(), c.unknown_fields);
    // Compare the declared fields only; the unknown ones are counted above.
    std::unique_ptr<pb::Message> known(got->New());
    known->CopyFrom(*got);
    known->DiscardUnknownFields();
    EXPECT_TRUE(MessageDifferencer::Equals(*known, *want)) << known->ShortDebugString();
    // Retired fields are passed on unchanged (after the declared ones) to
    // whoever reads the message next.
    if (c.unknown_fields > 0) {
      EXPECT_EQ(got->SerializeAsString(), c.bytes);
    }
  }
}

TEST(Json, NamesAreTheDefaultLowerCamelCase) {
  Heartbeat hb;
  hb.set_memory_total_bytes(2048);
  hb.set_oom_kills(0);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(hb, &json).ok());
  EXPECT_EQ(json, R"({"memoryTotalBytes":"2048","oomKills":"0"})");

  SshKey key;
  ASSERT_TRUE(
      pb::util::JsonStringToMessage(R"({"logins30d": 3, "keyType": "ssh-ed25519"})", &key).ok());
  EXPECT_EQ(key.logins_30d(), 3);
  EXPECT_EQ(key.key_type(), "ssh-ed25519");
  EXPECT_EQ(SshKey::descriptor()->FindFieldByName("logins_30d")->json_name(), "logins30d");
  EXPECT_EQ(NodeState::descriptor()->FindFieldByName("http2_aus")->json_name(), "http2Aus");
  EXPECT_EQ(StorageTarget::descriptor()->FindFieldByName("s3_access_key")->json_name(),
            "s3AccessKey");

  // The agent's retention file holds these settings under the same names; the
  // keys of the file that are not settings are left to the file's reader.
  Protokolle p;
  pb::util::JsonParseOptions lenient;
  lenient.ignore_unknown_fields = true;
  ASSERT_TRUE(pb::util::JsonStringToMessage(
                  R"({"enabled": true, "keepDays": 14, "compress": true, "maxMb": 100,
                      "journalKeepDays": 30, "wildflyKeepDays": 7,
                      "wurzeln": [], "logWurzel": "/var/log/marlox/subscriptions"})",
                  &p, lenient)
                  .ok());
  EXPECT_EQ(p.ShortDebugString(),
            "enabled: true keep_days: 14 compress: true max_mb: 100 journal_keep_days: 30 "
            "wildfly_keep_days: 7");
}

}  // namespace
}  // namespace marlox::v1
