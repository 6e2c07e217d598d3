// The control messages the server composes, captured byte for byte.
//
// The library's control sink (quarnmq::detail::divert_control_messages) records every
// control message that connect_remote and request hand over, instead of letting it reach
// the library's I/O thread. The callables they carry therefore stay ours to free.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "console/console_writer.hpp"
#include "daemon/control_messages.hpp"
#include "daemon/mq.hpp"
#include "quarnc/bencode.hpp"

namespace {

struct ControlMessage {
    std::string command;
    std::string data;
};

std::vector<ControlMessage> sent;
bool refuse_sends = false;  // as a thread whose control socket cannot be made

void record(std::string_view command, std::string data) {
    if (refuse_sends) throw zmq::error_t{};
    sent.push_back({std::string{command}, std::move(data)});
}

// Diverts the messages of every test in this program, before the first QuarnMQ is made.
[[maybe_unused]] const bool diverted = (quarnmq::detail::divert_control_messages(record), true);

using quarnc::BtDict;

template <typename F>
void free_callable(const BtDict& control, const std::string& key) {
    delete reinterpret_cast<F*>(quarnc::bt_get_int<uint64_t>(control.at(key)));
}

const std::string& text(const BtDict& control, const std::string& key) {
    return std::get<std::string>(control.at(key));
}

// Decodes a captured SEND and frees its reply callback.
BtDict take_send(const ControlMessage& message) {
    EXPECT_EQ(message.command, "SEND");
    auto control = std::get<BtDict>(quarnc::bt_deserialize(message.data));
    free_callable<quarnmq::ReplyCallback>(control, "request_callback");
    return control;
}

// Decodes a captured CONNECT_REMOTE and frees both of its callbacks.
BtDict take_connect(const ControlMessage& message) {
    EXPECT_EQ(message.command, "CONNECT_REMOTE");
    auto control = std::get<BtDict>(quarnc::bt_deserialize(message.data));
    free_callable<quarnmq::ConnectSuccess>(control, "connect");
    free_callable<quarnmq::ConnectFailure>(control, "failure");
    return control;
}

class ControlMessages : public ::testing::Test {
  protected:
    void SetUp() override { sent.clear(); }

    quarnmq::QuarnMQ mq_{quarnmq::Logger{[](auto...) {}}, quarnmq::LogLevel::warn};
};

TEST_F(ControlMessages, ResolveRequestIsWrittenByteForByte) {
    mq_.start();
    const std::string body = R"({"name_hash":"00ff","type":0})";
    mq_.request(
        quarnmq::ConnectionID{1}, "rpc.vns_resolve", [](bool, auto) {}, body);

    ASSERT_EQ(sent.size(), 1u);
    const std::string data = sent[0].data;
    const BtDict control = take_send(sent[0]);
    const std::string tag = text(control, "request_tag");
    const std::string callback =
        std::to_string(quarnc::bt_get_int<uint64_t>(control.at("request_callback")));
    ASSERT_EQ(tag.size(), 15u);

    EXPECT_EQ(data, "d7:conn_idi1e10:conn_route0:7:requesti1e16:request_callbacki" + callback +
                        "e11:request_tag15:" + tag + "4:sendl15:rpc.vns_resolve15:" + tag +
                        std::to_string(body.size()) + ":" + body + "ee");
}

// The callback is called once with false and freed (the sanitizer build finds a leak).
TEST_F(ControlMessages, ARequestThatCannotBeHandedOverFailsOnTheCallingThread) {
    mq_.start();
    auto context = std::make_shared<int>();
    std::vector<bool> outcomes;
    refuse_sends = true;
    mq_.request(
        quarnmq::ConnectionID{1}, "rpc.vns_resolve",
        [context, &outcomes](bool success, auto parts) {
            outcomes.push_back(success && parts.empty());
        },
        "{}");
    refuse_sends = false;
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    EXPECT_EQ(context.use_count(), 1) << "the callback was not freed";
}

TEST_F(ControlMessages, RequestsShareTheConnectionAndDrawTheirOwnTags) {
    mq_.start();
    mq_.request(
        quarnmq::ConnectionID{7}, "cmd", [](bool, auto) {}, std::string{});
    mq_.request(
        quarnmq::ConnectionID{7}, "cmd", [](bool, auto) {}, std::string{});

    ASSERT_EQ(sent.size(), 2u);
    const BtDict first = take_send(sent[0]);
    const BtDict second = take_send(sent[1]);
    EXPECT_EQ(quarnc::bt_get_int<int64_t>(first.at("conn_id")), 7);
    EXPECT_EQ(quarnc::bt_get_int<int64_t>(second.at("conn_id")), 7);
    EXPECT_NE(text(first, "request_tag"), text(second, "request_tag"));

    // The command, the tag and the one (empty) data part.
    const auto& parts = std::get<quarnc::BtList>(first.at("send"));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(std::get<std::string>(parts[1]), text(first, "request_tag"));
    EXPECT_EQ(std::get<std::string>(parts[2]), "");
    const std::string tail = "3:cmd15:" + text(first, "request_tag") + "0:ee";
    EXPECT_EQ(sent[0].data.substr(sent[0].data.size() - tail.size()), tail);
}

TEST_F(ControlMessages, ConnectionByPublicKeyIsAddressedByKey) {
    mq_.start();
    quarnmq::ConnectionID by_key{-1};
    by_key.pk = std::string(32, 'k');
    mq_.request(
        by_key, "cmd", [](bool, auto) {}, std::string{"x"});

    ASSERT_EQ(sent.size(), 1u);
    const BtDict control = take_send(sent[0]);
    EXPECT_EQ(text(control, "conn_pubkey"), by_key.pk);
    EXPECT_EQ(control.count("conn_id"), 0u);
    EXPECT_EQ(control.count("conn_route"), 0u);
}

// The SEND is encoded in one pass; its bytes are those of its dictionary as bt_serialize
// writes it, whatever the connection and the parts.
struct EncodeCase {
    const char* what;
    quarnmq::ConnectionID to;
    std::vector<std::string> parts;
};

TEST(EncodeRequest, GivesTheBytesOfTheDictionary) {
    quarnmq::ConnectionID by_key{-1};
    by_key.pk = std::string(32, '\xfe');
    quarnmq::ConnectionID routed{123456789012};
    routed.route = "route";
    const EncodeCase cases[] = {
        {"number, one part", quarnmq::ConnectionID{1}, {R"({"name_hash":"00ff","type":0})"}},
        {"no parts", quarnmq::ConnectionID{7}, {}},
        {"empty and binary parts", quarnmq::ConnectionID{0}, {"", std::string{"\0\xff:e", 4}, ""}},
        {"large part", quarnmq::ConnectionID{2}, {std::string(100000, 'x')}},
        {"public key", by_key, {"x"}},
        {"route", routed, {"a", "bc"}},
        {"negative number", quarnmq::ConnectionID{-42}, {"y"}},
    };
    const std::string tag = "0123456789abcde";
    for (const auto& c : cases) {
        for (const uint64_t callback : {uint64_t{0}, uint64_t{140737488355328}, UINT64_MAX})
            for (const int64_t deadline : {int64_t{0}, int64_t{1}, INT64_MAX}) {
                quarnc::BtList send{quarnc::bt_value{std::string{"rpc.vns_resolve"}},
                                    quarnc::bt_value{tag}};
                for (const auto& part : c.parts) send.emplace_back(part);
                BtDict control{{"request", true},
                               {"request_callback", callback},
                               {"request_tag", tag},
                               {"send", send}};
                if (deadline != 0) control["request_deadline"] = deadline;
                if (c.to.sn()) {
                    control["conn_pubkey"] = c.to.pk;
                } else {
                    control["conn_id"] = c.to.id;
                    control["conn_route"] = c.to.route;
                }
                std::string encoded;
                if (c.parts.empty()) {
                    encoded = quarnmq::detail::encode_request(c.to, "rpc.vns_resolve", tag,
                                                              callback, deadline)
                                  .to_string();
                } else if (c.parts.size() == 1) {
                    encoded = quarnmq::detail::encode_request(c.to, "rpc.vns_resolve", tag,
                                                              callback, deadline, c.parts[0])
                                  .to_string();
                } else if (c.parts.size() == 2) {
                    encoded =
                        quarnmq::detail::encode_request(c.to, "rpc.vns_resolve", tag, callback,
                                                        deadline, c.parts[0], c.parts[1])
                            .to_string();
                } else {
                    encoded = quarnmq::detail::encode_request(c.to, "rpc.vns_resolve", tag,
                                                              callback, deadline, c.parts[0],
                                                              c.parts[1], c.parts[2])
                                  .to_string();
                }
                EXPECT_EQ(encoded, quarnc::bt_serialize(control))
                    << c.what << ", " << callback << ", " << deadline;
            }
    }
}

struct ConnectCase {
    const char* url;
    const char* remote;
    bool has_pubkey;
};

void PrintTo(const ConnectCase& c, std::ostream* out) {
    *out << c.url;
}

class ConnectRemote : public ControlMessages, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectRemote, NumbersConnectionsAndSendsEmptyCallbacks) {
    const ConnectCase c = GetParam();
    mq_.start();
    const quarnmq::address remote{c.url};
    const auto first = mq_.connect_remote(remote, {}, {});
    const auto second = mq_.connect_remote(remote, {}, {});
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(second.id, 2);
    EXPECT_TRUE(first.pk.empty() && first.route.empty());

    ASSERT_EQ(sent.size(), 2u);
    const BtDict control = take_connect(sent[0]);
    EXPECT_EQ(quarnc::bt_get_int<int64_t>(take_connect(sent[1]).at("conn_id")), 2);

    EXPECT_EQ(quarnc::bt_get_int<int64_t>(control.at("conn_id")), 1);
    EXPECT_EQ(text(control, "remote"), c.remote);
    EXPECT_EQ(control.count("pubkey"), c.has_pubkey ? 1u : 0u);
    if (c.has_pubkey) {
        EXPECT_EQ(text(control, "pubkey"), remote.pubkey);
    }
    EXPECT_EQ(sent[0].data.rfind("d7:conn_idi1e7:connecti", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ConnectRemote,
    ::testing::Values(
        ConnectCase{"ipc:///var/lib/quarn/quarnd.sock", "ipc:///var/lib/quarn/quarnd.sock", false},
        ConnectCase{"tcp://127.0.0.1:22020", "tcp://127.0.0.1:22020", false},
        ConnectCase{"tcp+curve://127.0.0.1:22020/"
                    "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF",
                    "tcp://127.0.0.1:22020", true}));

TEST(MQ, VerboseFlagSetsDebugBeforeTheConnect) {
    sent.clear();
    for (const bool verbose : {false, true}) {
        MQ mq{quarnmq::address{"ipc:///nonexistent/quarnd.sock"}, verbose};
        EXPECT_EQ(mq.log_level(), verbose ? quarnmq::LogLevel::debug : quarnmq::LogLevel::warn);
    }
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& message : sent) take_connect(message);
}

TEST(MQ, RequestsCarryTheDaemonConnection) {
    sent.clear();
    MQ mq{quarnmq::address{"ipc:///nonexistent/quarnd.sock"}, false};
    mq.request(
        "rpc.vns_names_to_owners", [](bool, const std::vector<std::string>&) {}, std::string{"{}"});
    mq.request(
        "rpc.vns_resolve", [](bool, const std::vector<std::string>&) {}, std::string{"{}"});

    ASSERT_EQ(sent.size(), 3u);
    const BtDict connect = take_connect(sent[0]);
    for (size_t i = 1; i < sent.size(); ++i) {
        const BtDict control = take_send(sent[i]);
        EXPECT_EQ(quarnc::bt_get_int<int64_t>(control.at("conn_id")),
                  quarnc::bt_get_int<int64_t>(connect.at("conn_id")));
    }
}

TEST(MQLogSink, WritesLevelFileLineAndMessageOnOneLine) {
    ::testing::internal::CaptureStdout();
    mq_log_sink(quarnmq::LogLevel::warn, "mq.cpp", 12, "abc");
    mq_log_sink(quarnmq::LogLevel::debug, "x.cpp", 7, ": sent");
    // The lines go out on the writer's thread.
    EXPECT_TRUE(ConsoleWriter::standard_output().flush(std::chrono::seconds{10}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "warn mq.cpp:12abc\ndebug x.cpp:7: sent\n");
}

TEST(MQLogSink, EscapesWhatTheDaemonSent) {
    ::testing::internal::CaptureStdout();
    mq_log_sink(quarnmq::LogLevel::warn, "engine.cpp", 3, ": unknown tag x\r\nforged");
    EXPECT_TRUE(ConsoleWriter::standard_output().flush(std::chrono::seconds{10}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "warn engine.cpp:3: unknown tag x\\x0d\\x0aforged\n");
}

}  // namespace
