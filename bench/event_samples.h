// The sample's chat messages as the EventSub server would deliver them:
// channel.chat.message notifications in the bot's channel (the tests'
// JSON shape, UUID-shaped ids), and the server's WebSocket frames of them.
// Shared by the whole-process benchmark's event path and the
// micro-benchmarks of the decoder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace chorusdeck::bench {

// The ids the benchmark's fakes give: the bot's channel (the fake API's
// users answer) and its login.
inline constexpr std::string_view kChannelId = "1000";
inline constexpr std::string_view kChannelLogin = "lanternhall";

// A chat message of the sample: who sent it, and its text as IRC carries
// it (a /me action inside "\1ACTION ...\1").
struct SampleMessage {
  std::string nick;
  std::string text;
};

// The chat messages (PRIVMSG) among `lines`, untagged, in their order.
std::vector<SampleMessage> ChatMessagesOf(
    const std::vector<std::string>& lines);

// A UUID-shaped id, as the service's message ids are: `kind` and `n` make
// it unique.
std::string UuidLike(unsigned kind, long n);

// The n-th notification of the flood: `text` from `login` (user id
// `userId`) in the bot's channel, its metadata and message ids unique to n.
std::string ChannelNotification(long n, const std::string& login,
                                const std::string& userId, std::string text,
                                std::vector<std::string> badges = {});

// The notification of `message`, the n-th: its text as EventSub gives it
// (a /me action without its IRC wrapping), its sender's id made from
// `sender`.
std::string SampleNotification(long n, const SampleMessage& message,
                               size_t sender);

// Appends a server's WebSocket frame (unmasked, whole) of one text message.
void AppendTextFrame(std::string& out, std::string_view text);

}  // namespace chorusdeck::bench
