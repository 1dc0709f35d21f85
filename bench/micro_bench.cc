// Micro-benchmarks of the path every received line takes: reading it off
// the connection, matching the two patterns, and building its console line;
// and of what an EventSub notification costs before it becomes a chat
// event: its decoding, the JSON library under it, the ids remembered.
// The inputs are real lines of the chat service, in bench/data/, and their
// chat messages as notifications.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "chat/cooldown.h"
#include "chat/eventsub/message.h"
#include "chat/eventsub/recent_ids.h"
#include "chat/handler.h"
#include "chat/line_reader.h"
#include "chat/net.h"
#include "chat/tags.h"
#include "console/console.h"
#include "deck/deck.h"
#include "event_samples.h"
#include "history/history.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// The sample lines: 0 as the service sends them to the bot (no tags),
// 1 as captured with IRCv3 tags.
const std::vector<std::string>& sampleLines(int set) {
  static const std::array<std::vector<std::string>, 2> sets = [] {
    std::array<std::vector<std::string>, 2> loaded;
    const char* names[2] = {"twitch-lines.txt", "twitch-lines.tagged.txt"};
    for (size_t i = 0; i < 2; ++i) {
      std::ifstream in(std::string(CHORUSDECK_BENCH_DATA) + "/" + names[i],
                       std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) loaded[i].push_back(line);
      }
      if (loaded[i].empty()) {
        std::fprintf(stderr, "no lines in %s/%s\n", CHORUSDECK_BENCH_DATA,
                     names[i]);
        std::exit(1);
      }
    }
    return loaded;
  }();
  return sets[static_cast<size_t>(set)];
}

const char* setName(int set) { return set == 0 ? "plain" : "tagged"; }

size_t totalBytes(const std::vector<std::string>& lines) {
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 2;
  return bytes;
}

std::string asStream(const std::vector<std::string>& lines) {
  std::string stream;
  for (const std::string& line : lines) stream += line + "\r\n";
  return stream;
}

// A connection over one end of a socket pair whose other end the
// benchmark writes; the buffers hold a whole batch of sample lines.
struct Pair {
  Connection conn;
  Fd peer;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      std::perror("socketpair");
      std::exit(1);
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    conn.socket = Fd(fds[0]);
    peer = Fd(fds[1]);
  }
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(peer.get(), bytes.data(), bytes.size());
      if (n <= 0) {
        std::perror("write");
        std::exit(1);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// Reading: one batch of the sample stream written into the pair, then read
// back as lines. BM_SocketOnly is the same without the reader, so the
// difference is the reader's own cost.
void BM_ReadLines(benchmark::State& state) {
  const auto& lines = sampleLines(static_cast<int>(state.range(0)));
  const std::string stream = asStream(lines);
  Pair pair;
  LineReader reader(pair.conn);
  for (auto _ : state) {
    pair.Write(stream);
    for (size_t i = 0; i < lines.size(); ++i) {
      Line line;
      if (reader.Next(line, Clock::time_point::max()) != ReadOutcome::kData) {
        state.SkipWithError("the reader stopped");
        return;
      }
      benchmark::DoNotOptimize(line.text.data());
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(stream.size()));
  state.SetLabel(setName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ReadLines)->Arg(0)->Arg(1);

void BM_SocketOnly(benchmark::State& state) {
  const auto& lines = sampleLines(static_cast<int>(state.range(0)));
  const std::string stream = asStream(lines);
  Pair pair;
  std::vector<char> buf(kReadChunkBytes);
  for (auto _ : state) {
    pair.Write(stream);
    for (size_t left = stream.size(); left > 0;) {
      size_t got = 0;
      if (ReadSome(pair.conn, buf.data(), buf.size(), Clock::time_point::max(),
                   got) != ReadOutcome::kData) {
        state.SkipWithError("the read stopped");
        return;
      }
      left -= got;
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(stream.size()));
  state.SetLabel(setName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SocketOnly)->Arg(0)->Arg(1);

// Matching: what the handler asks of every line (the tag block cut off, the
// keep-alive test, the chat-message pattern, and the command pattern on a
// message's text).
void BM_MatchLine(benchmark::State& state) {
  const auto& lines = sampleLines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& line : lines) {
      // As the handler reads a line once the tags are granted.
      const auto tagged = SplitTags(line);
      if (!tagged) continue;
      bool keepAlive = IsKeepAlive(tagged->rest);
      benchmark::DoNotOptimize(keepAlive);
      if (keepAlive) continue;
      if (const auto chat = ParseChatLine(tagged->rest)) {
        auto cmd = ParseCommand(chat->msg);
        benchmark::DoNotOptimize(cmd);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(totalBytes(lines)));
  state.SetLabel(setName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_MatchLine)->Arg(0)->Arg(1);

// The chat-message pattern alone, on lines that are chat messages and on
// lines that are not.
void BM_ParseChatLine(benchmark::State& state) {
  std::vector<std::string> picked;
  for (const std::string& line : sampleLines(0)) {
    if (ParseChatLine(line).has_value() == (state.range(0) == 1)) {
      picked.push_back(line);
    }
  }
  for (auto _ : state) {
    for (const std::string& line : picked) {
      auto chat = ParseChatLine(line);
      benchmark::DoNotOptimize(chat);
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(picked.size()));
  state.SetLabel(state.range(0) == 1 ? "messages" : "other lines");
}
BENCHMARK(BM_ParseChatLine)->Arg(1)->Arg(0);

// Formatting: the yellow echo every line gets, stamp included.
void BM_FormatEcho(benchmark::State& state) {
  const auto& lines = sampleLines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& line : lines) {
      std::string shown;
      AppendEventLine(shown, kYellow, "[%s] %s\n",
                      {timeStamp(), VisibleText(line)});
      benchmark::DoNotOptimize(shown.data());
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(totalBytes(lines)));
  state.SetLabel(setName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_FormatEcho)->Arg(0)->Arg(1);

// The parts of the echo, to see where its time goes.
void BM_TimeStamp(benchmark::State& state) {
  for (auto _ : state) {
    std::string stamp = timeStamp();
    benchmark::DoNotOptimize(stamp.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeStamp);

void BM_VisibleText(benchmark::State& state) {
  const auto& lines = sampleLines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& line : lines) {
      std::string shown = VisibleText(line);
      benchmark::DoNotOptimize(shown.data());
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(totalBytes(lines)));
  state.SetLabel(setName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_VisibleText)->Arg(0)->Arg(1);

// VisibleText on the sample lines of both sets that are ASCII only (0) and
// on those holding UTF-8 (1): only the second may take the slower path.
void BM_VisibleTextByScript(benchmark::State& state) {
  std::vector<std::string> picked;
  for (const int set : {0, 1}) {
    for (const std::string& line : sampleLines(set)) {
      const bool ascii = std::all_of(line.begin(), line.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      });
      if (ascii == (state.range(0) == 0)) picked.push_back(line);
    }
  }
  for (auto _ : state) {
    for (const std::string& line : picked) {
      std::string shown = VisibleText(line);
      benchmark::DoNotOptimize(shown.data());
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(picked.size()));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(totalBytes(picked)));
  state.SetLabel(state.range(0) == 0 ? "ASCII" : "UTF-8");
}
BENCHMARK(BM_VisibleTextByScript)->Arg(0)->Arg(1);

// Everything the handler does with a line but the reads and writes: the
// echo, the tests, and for a chat message its green line.
void BM_HandleLineWithoutIo(benchmark::State& state) {
  const auto& lines = sampleLines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& line : lines) {
      // With the tags granted: the echo and the tests see the rest.
      const auto tagged = SplitTags(line);
      if (!tagged) continue;
      const std::string_view rest = tagged->rest;
      std::string echo;
      AppendEventLine(echo, kYellow, "[%s] %s\n",
                      {timeStamp(), VisibleText(rest)});
      benchmark::DoNotOptimize(echo.data());
      if (IsKeepAlive(rest)) continue;
      bool rejected = IsLoginRejection(rest);
      benchmark::DoNotOptimize(rejected);
      if (const auto chat = ParseChatLine(rest)) {
        std::string green;
        AppendEventLine(
            green, kGreen, "[%s] %s: %s\n",
            {timeStamp(), VisibleText(chat->userName), VisibleText(chat->msg)});
        benchmark::DoNotOptimize(green.data());
        auto cmd = ParseCommand(chat->msg);
        benchmark::DoNotOptimize(cmd);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(lines.size()));
  state.SetLabel(setName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_HandleLineWithoutIo)->Arg(0)->Arg(1);

// What a card adds beyond its line: the draw (0 uniform, 1 dealt) from the
// built-in deck.
void BM_DrawPrompt(benchmark::State& state) {
  AssembleDeck({});
  SeedGenerator(1);
  SetDrawMode(state.range(0) == 0 ? DrawMode::kRandom : DrawMode::kShuffle);
  for (auto _ : state) benchmark::DoNotOptimize(DrawPrompt().data());
  SetDrawMode(DrawMode::kRandom);
  state.SetLabel(state.range(0) == 0 ? "random" : "shuffle");
}
BENCHMARK(BM_DrawPrompt)->Arg(0)->Arg(1);

// The cooldown's check and record for one card, with as many viewers in
// the record as a cooldown of an hour can hold at the reply desk's pace.
void BM_Cooldown(benchmark::State& state) {
  CardCooldown cooldown;
  cooldown.length = std::chrono::seconds(3600);
  auto now = Clock::now();
  const int viewers = static_cast<int>(state.range(0));
  std::vector<std::string> nicks;
  for (int i = 0; i < viewers; ++i) {
    nicks.push_back("viewer" + std::to_string(i));
    RecordAnswered(cooldown, nicks.back(), "lanternhall", now);
  }
  size_t next = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);
    const std::string& nick = nicks[next++ % nicks.size()];
    auto verdict = CheckCooldown(cooldown, nick, "lanternhall", now);
    benchmark::DoNotOptimize(verdict);
    RecordAnswered(cooldown, nick, "lanternhall", now);
  }
}
BENCHMARK(BM_Cooldown)->Arg(10)->Arg(6600);

// One history line made and appended to a file (on /dev/shm when there is
// one, so the disk adds no noise).
void BM_AppendCard(benchmark::State& state) {
  std::string dir = "/dev/shm";
  if (::access(dir.c_str(), W_OK) != 0) dir = "/tmp";
  const std::string path =
      dir + "/chorusdeck-bench-" + std::to_string(::getpid()) + ".jsonl";
  auto history = OpenHistory(path);
  if (!history) {
    state.SkipWithError(history.error().message.c_str());
    return;
  }
  Card card;
  card.at = std::chrono::system_clock::now();
  card.channel = "lanternhall";
  card.nick = "viewer1";
  card.prompt = "Artist begins with \xe2\x80\x98The\xe2\x80\x99";
  for (auto _ : state) {
    ++card.n;
    AppendCard(*history, card);
    // Keeps the file small; outside the timing would cost more than it saves.
    if (card.n % 4096 == 0) (void)!::ftruncate(history->file.get(), 0);
  }
  ::unlink(path.c_str());
}
BENCHMARK(BM_AppendCard);

// The sample's chat messages (24) as channel.chat.message notifications,
// one each, as the whole-process benchmark's EventSub flood sends them.
const std::vector<std::string>& sampleNotifications() {
  static const std::vector<std::string> all = [] {
    const auto messages = bench::ChatMessagesOf(sampleLines(0));
    std::vector<std::string> out;
    for (size_t i = 0; i < messages.size(); ++i) {
      out.push_back(
          bench::SampleNotification(static_cast<long>(i) + 1, messages[i], i));
    }
    return out;
  }();
  return all;
}

// Runs `each` on every sample notification; items and bytes per second are
// those of the notifications.
template <typename Each>
void overNotifications(benchmark::State& state, Each each) {
  const auto& texts = sampleNotifications();
  size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const std::string& t : texts) each(t);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(texts.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// The decoder: the JSON document, the members the bot reads, the record.
void BM_DecodeEventSub(benchmark::State& state) {
  overNotifications(state, [](const std::string& text) {
    auto message = DecodeEventSubMessage(text);
    benchmark::DoNotOptimize(message);
  });
}
BENCHMARK(BM_DecodeEventSub);

// The document alone, as the decoder parses it: nlohmann/json's tree made
// and destroyed.
void BM_JsonDocument(benchmark::State& state) {
  overNotifications(state, [](const std::string& text) {
    auto document = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(document);
  });
}
BENCHMARK(BM_JsonDocument);

// nlohmann/json's reading of the text with nothing kept: every SAX event
// taken and dropped. What any decoder on this library costs at least.
struct NothingKept : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }
};

void BM_JsonNothingKept(benchmark::State& state) {
  overNotifications(state, [](const std::string& text) {
    NothingKept sax;
    benchmark::DoNotOptimize(nlohmann::json::sax_parse(text, &sax));
  });
}
BENCHMARK(BM_JsonNothingKept);

// The duplicate-id memory as a flood keeps it full (kMaxIds): for each
// notification its metadata id and its chat id remembered, and the chat id
// looked for among the bot's own sends, as the session does.
void BM_RecentIds(benchmark::State& state) {
  constexpr long kIds = 4 * static_cast<long>(kMaxIds);
  std::vector<std::string> metadata, chat;
  for (long n = 0; n < kIds; ++n) {
    metadata.push_back(bench::UuidLike(0xa, n));
    chat.push_back(bench::UuidLike(0xb, n));
  }
  RecentIds seen, sent;
  const auto now = Clock::now();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Remember(seen, metadata[i], now));
    benchmark::DoNotOptimize(Remember(seen, chat[i], now));
    benchmark::DoNotOptimize(Seen(sent, chat[i]));
    if (++i == metadata.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecentIds);

}  // namespace
}  // namespace chorusdeck

BENCHMARK_MAIN();
