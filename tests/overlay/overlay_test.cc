// The overlay without a browser: its setting, the card feed, and its start
// beside the bot.
#include <gtest/gtest.h>

#include "overlay/overlay_fixture.h"

namespace chorusdeck::overlay_test {
namespace {

// Every line of `text` without the stamp it starts with.
std::string withoutStamps(const std::string& text) {
  // Walks the text line by line, each with its line break, and cuts a line only where it starts
  // with "[" and has a "] " further on. Other lines pass through whole, so a line printed without
  // a stamp still shows in the result.
  std::string out;
  for (size_t at = 0; at < text.size();) {
    // A last line without a line break makes find() return npos, and the min turns that into the
    // last index. For "[t] a\nb" the first end is 6 and the second is 7, the size. The loop never
    // runs on empty text, so size() - 1 cannot wrap.
    const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    const std::string line = text.substr(at, end - at);
    const size_t stamp = line.starts_with("[") ? line.find("] ") : line.npos;
    out += stamp == line.npos ? line : line.substr(stamp + 2);
    at = end;
  }
  return out;
}

// The text after the first line's stamp.
std::string afterStamp(const std::string& text) {
  // Cuts once, at the first "] ", and keeps all that follows. A second line would stay in the
  // result with its stamp, so comparing with one expected line also proves that nothing else was
  // printed.
  const size_t end = text.find("] ");
  return end == std::string::npos ? text : text.substr(end + 2);
}

// A port alone gets the host 127.0.0.1. The brackets round an IPv6 host are taken off, so the
// address holds the bare ::1 and whoever prints it must put them back.
TEST(ParseOverlayAddress, TakesAPortOrAHostAndPort) {
  struct Case {
    std::string_view value;
    OverlayAddress address;
  };
  const Case cases[] = {
      {"7070", {"127.0.0.1", "7070"}},
      {"1", {"127.0.0.1", "1"}},
      {"65535", {"127.0.0.1", "65535"}},
      {"127.0.0.1:7070", {"127.0.0.1", "7070"}},
      {"localhost:8080", {"localhost", "8080"}},
      {"0.0.0.0:7070", {"0.0.0.0", "7070"}},
      {"[::1]:7070", {"::1", "7070"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto address = ParseOverlayAddress(c.value);
    ASSERT_TRUE(address) << address.error().message;
    EXPECT_EQ(*address, c.address);
  }
}

TEST(ParseOverlayAddress, RefusesWhatIsNoAddress) {
  // The ports 0 and 65536 lie just outside the accepted 1 to 65535. An IPv6 host needs its
  // brackets, because in ::1:7070 nothing marks where the host ends.
  for (const std::string_view value :
       {"seventy", "0", "65536", "70700", "-1", ":7070",
        "host:", "7070:", "http://127.0.0.1:7070", "irc://127.0.0.1:7070",
        "::1:7070", "a b:7070", "127.0.0.1:70 70", "red\x1b[31m"}) {
    SCOPED_TRACE(value);
    const auto address = ParseOverlayAddress(value);
    ASSERT_FALSE(address);
    // The refused value is quoted through VisibleText, so the message carries the escape character
    // of the last case in the form that function gives it, and the expected text is built the same
    // way.
    EXPECT_EQ(address.error().message,
              "CHORUSDECK_OVERLAY: \"" + VisibleText(value) +
                  "\" is not a port or host:port; expected such as 7070 or "
                  "127.0.0.1:7070.");
  }
}

TEST(IsLoopbackHost, KnowsTheAddressesOfThisMachineAlone) {
  for (const std::string_view host :
       {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(IsLoopbackHost(host));
  }
  for (const std::string_view host :
       {"0.0.0.0", "192.168.1.20", "::", "example.com", "128.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(IsLoopbackHost(host));
  }
}

TEST(OverlayUrl, IsThePageOfTheAddressWithItsKey) {
  EXPECT_EQ(OverlayUrl({"127.0.0.1", "7070"}, "k1"),
            "http://127.0.0.1:7070/?key=k1");
  // The colons of an IPv6 host would run into the port, so the URL puts back the brackets that
  // ParseOverlayAddress took off.
  EXPECT_EQ(OverlayUrl({"::1", "7070"}, "k1"), "http://[::1]:7070/?key=k1");
}

TEST(IsOverlayHost, KnowsTheNamesOfTheOverlayAlone) {
  struct Case {
    std::string_view host;
    OverlayAddress address;
    bool named;
  };
  const OverlayAddress loopback{"127.0.0.1", "7070"};
  const Case cases[] = {
      {"127.0.0.1:7070", loopback, true},
      {"localhost:7070", loopback, true},
      {"LocalHost:7070", loopback, true},  // names in any case
      {"[::1]:7070", loopback, true},
      {"[::1]:7070", {"::1", "7070"}, true},
      {"0.0.0.0:7070", {"0.0.0.0", "7070"}, true},  // the host set
      {"192.168.1.20:7070", {"192.168.1.20", "7070"}, true},
      {"127.0.0.1:7070", {"192.168.1.20", "7070"}, true},
      {"[fe80::1]:7070", {"fe80::1", "7070"}, true},
      {"127.0.0.1", {"127.0.0.1", "80"}, true},  // HTTP's own port
      {"127.0.0.1:80", {"127.0.0.1", "80"}, true},
      {"evil.example:7070", loopback, false},
      {"127.0.0.1.evil.example:7070", loopback, false},
      {"localhost.:7070", loopback, false},
      {"127.0.0.1:7071", loopback, false},  // another port
      {"127.0.0.1:07070", loopback, false},
      {"127.0.0.1", loopback, false},  // a port of 80 meant
      {"127.0.0.1:", loopback, false},
      {"::1:7070", loopback, false},  // IPv6 without brackets
      {"[::1]", loopback, false},
      {"192.168.1.20:7070", loopback, false},
      {"0.0.0.0:7070", loopback, false},
      {"", loopback, false},
      {":7070", loopback, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsOverlayHost(c.host, c.address), c.named);
  }
}

TEST(IsOverlayHost, KnowsTheMachinesAddressesOfAnOverlayOnEveryAddress) {
  const OverlayAddress any{"0.0.0.0", "7070"};
  // The IPv6 entry is written in brackets, the form it has in a Host header. The case with DB8
  // shows that capitals make no difference for listed addresses either.
  const std::vector<std::string> others = {"192.168.1.20", "[2001:db8::5]"};
  const std::pair<std::string_view, bool> cases[] = {
      {"192.168.1.20:7070", true},  {"[2001:db8::5]:7070", true},
      {"[2001:DB8::5]:7070", true}, {"192.168.1.20:7071", false},
      {"192.168.1.21:7070", false}, {"evil.example:7070", false},
      {"127.0.0.1:7070", true},
  };
  for (const auto& [host, named] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(IsOverlayHost(host, any, others), named);
    // Without the list only the loopback names and the host set pass.
    EXPECT_EQ(IsOverlayHost(host, any), host == "127.0.0.1:7070");
  }
}

TEST(PagePolicy, AllowsThePagesOwnStyleAndScriptAndOrigin) {
  // A hash source in a content security policy covers the text between the tags, here a{} and x(),
  // and not the tags themselves. A single changed byte, even a space, gives another hash, and the
  // browser would then refuse the block.
  EXPECT_EQ(PagePolicy("<p><style>a{}</style><script>x()</script>"),
            "default-src 'none'; "
            "style-src 'sha256-X1RutGBrXCt9KkSaXMK7tHftWiRscFHOhxsS8tv8hBk='; "
            "script-src 'sha256-D6IGS8VMvCoyaR/l0h9tERrBTATY01CoPS7l6xDv0kI='; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'");
  // A page without a style or script block gets 'none' for it rather than a missing directive.
  // connect-src stays 'self' either way, which lets the page open its event stream.
  EXPECT_EQ(PagePolicy("<p>"),
            "default-src 'none'; style-src 'none'; script-src 'none'; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'");
}

TEST(OverlayPage, IsOneSelfContainedDocument) {
  EXPECT_TRUE(kOverlayPage.starts_with("<!doctype html>"));
  EXPECT_TRUE(kOverlayPage.ends_with("</html>\n"));
  // Count looks for the bare tag, so a block whose tag carries an attribute would not be counted
  // and the test would fail.
  EXPECT_EQ(Count(kOverlayPage, "<script>"), 1);
  EXPECT_EQ(Count(kOverlayPage, "<style>"), 1);
  // Nothing is fetched from elsewhere, and viewer text is never markup.
  for (const std::string_view absent :
       {"://", "src=", "href=", "url(", "@import", "innerHTML", "outerHTML",
        "insertAdjacentHTML", "document.write", "eval("}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(kOverlayPage.find(absent), std::string_view::npos);
  }
}

TEST(CardJson, IsTheCardsObjectOnOneLine) {
  // The JSON is compared as text, so the order n, nick, prompt, at is part of what is checked, not
  // just the values.
  EXPECT_EQ(CardJson(cardOf(3, "alice", "Song with \"rain\" in it")),
            R"({"n":3,"nick":"alice","prompt":"Song with \"rain\" in it",)"
            R"("at":"2026-12-20T12:31:04Z"})");
  // Markup stays text for the page to show; bytes that are no UTF-8 are
  // replaced; UTF-8 is kept; nothing can break the event's one line.
  EXPECT_EQ(CardJson(cardOf(1, "bob", "<img src=x onerror=alert(1)>")),
            R"({"n":1,"nick":"bob","prompt":"<img src=x onerror=alert(1)>",)"
            R"("at":"2026-12-20T12:31:04Z"})");
  // The lone byte ff can't occur in UTF-8 and becomes ef bf bd, the replacement character U+FFFD.
  // The two valid sequences before it come through byte for byte.
  EXPECT_EQ(CardJson(cardOf(2, "c", "caf\xc3\xa9 \xe2\x80\x99 \xff")),
            "{\"n\":2,\"nick\":\"c\",\"prompt\":\"caf\xc3\xa9 \xe2\x80\x99 "
            "\xef\xbf\xbd\",\"at\":\"2026-12-20T12:31:04Z\"}");
  // Only the absence of raw CR and LF bytes is checked, which leaves open how the JSON escapes
  // them.
  EXPECT_EQ(CardJson(cardOf(4, "d", "a\nb\rc")).find_first_of("\r\n"),
            std::string::npos);
}

TEST(CardFeed, KeepsTheLastCard) {
  CardFeed feed;
  // Before the first Push there is no last card, which is told as nullopt and not as an empty
  // string.
  EXPECT_EQ(feed.Last(), std::nullopt);
  feed.Push(cardOf(1, "a", "one"));
  feed.Push(cardOf(2, "b", "two"));
  EXPECT_EQ(feed.Last(), CardJson(cardOf(2, "b", "two")));
}

TEST(CardFeed, GivesEachStreamItsCardsInOrderAndBounded) {
  // Declared before the streams, so they are destroyed while the feed still exists.
  CardFeed feed;
  auto fast = feed.Join();
  auto slow = feed.Join();
  ASSERT_TRUE(fast && slow);
  feed.Push(cardOf(1, "a", "one"));
  // A deadline of now makes Next return at once with what is queued. Taking the card also empties
  // the fast stream's queue, which is why its count of dropped cards differs from the slow one's
  // below.
  EXPECT_EQ(fast->Next(std::chrono::steady_clock::now()),
            std::vector<std::string>{CardJson(cardOf(1, "a", "one"))});
  // The slow stream never took its cards: it keeps the newest alone.
  const size_t pushed = kMaxQueuedEvents + 10;
  for (size_t i = 2; i <= pushed; ++i) feed.Push(cardOf(i, "a", "more"));
  const auto events = slow->Next(std::chrono::steady_clock::now());
  // Next gives nullopt once the feed is closed and an empty list when the time runs out, so the
  // result must be checked before it is read.
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), kMaxQueuedEvents);
  EXPECT_EQ(events->front(),
            CardJson(cardOf(pushed - kMaxQueuedEvents + 1, "a", "more")));
  EXPECT_EQ(events->back(), CardJson(cardOf(pushed, "a", "more")));
  EXPECT_EQ(slow->dropped(), pushed - kMaxQueuedEvents);
  // The fast one had taken the first card: it lost one less.
  EXPECT_EQ(fast->dropped(), pushed - 1 - kMaxQueuedEvents);
  // Nothing new: the wait ends at its time with no cards.
  EXPECT_EQ(slow->Next(std::chrono::steady_clock::now() + 10ms),
            std::vector<std::string>{});
}

TEST(CardFeed, AdmitsAtMostEightStreamsAndFreesThePlaceOfOneThatEnds) {
  CardFeed feed;
  // Holding the streams here is what keeps their places taken: a place is freed when its stream is
  // destroyed, with no call to leave.
  std::vector<std::unique_ptr<EventStream>> streams;
  for (size_t i = 0; i < kMaxEventClients; ++i) {
    streams.push_back(feed.Join());
    ASSERT_TRUE(streams.back());
  }
  // A full feed answers at once with null instead of waiting for a place or pushing out an older
  // stream.
  EXPECT_EQ(feed.Join(), nullptr);
  EXPECT_EQ(feed.clients(), kMaxEventClients);
  streams.pop_back();
  EXPECT_EQ(feed.clients(), kMaxEventClients - 1);
  // The new stream is a temporary that ends with this statement, so its place is free again
  // afterwards.
  EXPECT_NE(feed.Join(), nullptr);
}

TEST(CardFeed, CloseEndsEveryWaitAndRefusesNewStreams) {
  CardFeed feed;
  auto stream = feed.Join();
  // The thread may reach Next before or after Close runs, and both orders must give nullopt. A
  // wait that merely ran out after 30 seconds would give an empty list and fail the check.
  std::jthread waiter([&] {
    EXPECT_EQ(stream->Next(std::chrono::steady_clock::now() + 30s),
              std::nullopt);
  });
  feed.Close();
  // Joining here lets the waiter's check finish before the test goes on and before the stream it
  // uses is destroyed.
  waiter.join();
  EXPECT_EQ(feed.Join(), nullptr);
}

TEST(StartOverlay, PrintsTheUrlAndTellsTheOverlayOfEachCard) {
  ScratchDir state;
  ConsoleCapture console;
  // Port 0 lets the system choose a free port, so tests can run side by side. The port in use is
  // read from overlay->address() afterwards.
  const auto overlay = StartOverlay({"127.0.0.1", "0"}, state.path());
  ASSERT_TRUE(overlay);
  // The key is read back from the state folder and must equal the running overlay's, so a URL
  // already added as a browser source can go on working after a restart.
  const auto kept = LoadOverlayKey(state.path());
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(overlay->key(), kept->key);
  EXPECT_EQ(afterStamp(WithoutColour(console.Text())),
            "Overlay at http://127.0.0.1:" + overlay->address().port +
                "/?key=" + kept->key + " (add it as a browser source)\n");
  EXPECT_TRUE(console.Text().starts_with(std::string(kYellow) + "["));
  // The listener is what the bot is given for its cards. Calling it by hand shows that it leads to
  // the overlay's own feed, with no bot running.
  overlay->Listener()(cardOf(1, "alice", "first"));
  EXPECT_EQ(overlay->feed()->Last(), CardJson(cardOf(1, "alice", "first")));
}

TEST(StartOverlay, ABindFailureIsOneStampedWarningAndTheBotGoesOnWithout) {
  // A port of 127.0.0.1 that is taken.
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed sin_port asks for any free port. getsockname then writes the chosen one back into
  // addr, in network byte order, hence the ntohs below.
  ASSERT_EQ(
      ::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const std::string warning = "Overlay: cannot listen on 127.0.0.1:" + port +
                              ": Address already in use; the bot runs "
                              "without it.\n";
  for (const bool colours : {true, false}) {
    SCOPED_TRACE(colours);
    // The setting is shared by the whole process. The former value is kept and put back right
    // after the start, before the checks, so that other tests see the console as it was.
    const bool before = SetConsoleColours(colours);
    ScratchDir state;
    ConsoleCapture console;
    EXPECT_EQ(StartOverlay({"127.0.0.1", port}, state.path()), nullptr);
    SetConsoleColours(before);
    const std::string text = console.Text();
    EXPECT_EQ(afterStamp(WithoutColour(text)), warning);
    // With colours off both are empty, so the raw text must start directly with the stamp's
    // bracket. With them on, the style comes before the stamp and its end after the line break.
    const std::string start = colours ? std::string(kWarningStyle) : "";
    const std::string end = colours ? std::string(kColourEnd) : "";
    EXPECT_TRUE(text.starts_with(start + "[")) << text;
    EXPECT_TRUE(text.ends_with("] " + warning + end)) << text;
    EXPECT_EQ(Count(text, "\n"), 1);
  }
}

TEST(StartOverlay, WarnsOfAHostBeyondLoopback) {
  // 192.0.2.1 is kept for documentation: no machine has it, so the bind
  // fails and nothing is ever opened to the network.
  ScratchDir state;
  ConsoleCapture console;
  EXPECT_EQ(StartOverlay({"192.0.2.1", "7070"}, state.path()), nullptr);
  const std::string text = WithoutColour(console.Text());
  EXPECT_EQ(withoutStamps(text),
            "Warning the overlay listens on 192.0.2.1:7070, not on a loopback "
            "address: anyone who can reach it there can watch it.\n"
            "Overlay: cannot listen on 192.0.2.1:7070: Cannot assign "
            "requested address; the bot runs without it.\n");
  // Both are the streamer's to act on, stamped.
  EXPECT_EQ(Count(console.Text(), std::string(kWarningStyle) + "["), 2);
  // The first stamp stands at the very start with no line break before it, so one match of a line
  // break and a bracket means that two lines are stamped.
  EXPECT_EQ(Count(text, "\n["), 1) << text;
}

TEST(StartOverlay, OnEveryAddressListsWhereAnotherComputerCanOpenIt) {
  // Taken from the system here, since the addresses differ from machine to machine. The expected
  // lines follow the order of this list, so the overlay must print them in that order too.
  const auto local = LocalAddresses();
  ASSERT_TRUE(local) << local.error().message;
  struct Case {
    std::string host;
    std::string warned;  // as the warning names it
    bool v6;             // IPv6 addresses are listed too
  };
  // The warning repeats the address as it was set, with port 0, while the URLs after it carry the
  // port the system chose.
  const Case cases[] = {{"0.0.0.0", "0.0.0.0:0", false},
                        {"::", "[::]:0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ScratchDir state;
    ConsoleCapture console;
    const auto overlay = StartOverlay({c.host, "0"}, state.path());
    if (!overlay && c.v6) GTEST_SKIP() << "no IPv6 here: " << console.Text();
    ASSERT_TRUE(overlay) << console.Text();
    const std::string port = overlay->address().port;
    std::string expected =
        "Warning the overlay listens on " + c.warned +
        ", not on a loopback address: anyone who can reach it there can "
        "watch it.\nOverlay at " +
        OverlayUrl({c.host, port}, overlay->key()) +
        " (add it as a browser source)\n";
    std::vector<std::string> listed;
    for (const LocalAddress& a : *local) {
      if (a.v6 && !c.v6) continue;
      listed.push_back(a.address);
      expected += "Overlay for another computer at " +
                  OverlayUrl({a.address, port}, overlay->key()) + " (" +
                  a.interfaceName + ")\n";
    }
    // A machine without a network lists none, and says nothing more.
    const std::string text = WithoutColour(console.Text());
    EXPECT_EQ(withoutStamps(text), expected) << text;
    EXPECT_EQ(Count(console.Text(), std::string(kWarningStyle)), 1);
    // One yellow line for the overlay's own URL and one for each listed address: with two
    // addresses there are three.
    EXPECT_EQ(Count(console.Text(), std::string(kYellow)),
              1 + static_cast<int>(listed.size()));
    // Each listed address serves the page.
    for (const std::string& address : listed) {
      SCOPED_TRACE(address);
      httplib::Client client(address, std::stoi(port));
      client.set_connection_timeout(5s);
      client.set_read_timeout(5s);
      // The request carries no key and still gets status 200, so the page itself is served without
      // one.
      const auto page = client.Get("/");
      ASSERT_TRUE(page) << httplib::to_string(page.error());
      EXPECT_EQ(page->status, 200);
    }
  }
}

TEST(StartOverlay, ListsNoOtherAddressForAHostOfItsOwn) {
  ScratchDir state;
  ConsoleCapture console;
  const auto overlay = StartOverlay({"::1", "0"}, state.path());
  if (!overlay) GTEST_SKIP() << "no IPv6 here: " << console.Text();
  EXPECT_EQ(Count(console.Text(), "another computer"), 0) << console.Text();
  // The URL is the only line: ::1 is loopback, so there is no warning either.
  EXPECT_EQ(Count(console.Text(), "\n"), 1) << console.Text();
}

TEST(OverlayWithBot, StalledClientsDelayNeitherCardsNorKeepAlive) {
  OverlayBot bot;
  ASSERT_TRUE(bot.ok());
  std::vector<std::unique_ptr<HttpPeer>> stalled;
  // Stops one short of the bound so that the reader below gets the last place. With a bound of 8,
  // seven streams stall.
  for (size_t i = 0; i + 1 < kMaxEventClients; ++i) {
    stalled.push_back(std::make_unique<HttpPeer>(bot.port()));
    ASSERT_TRUE(stalled.back()->Get(kEvents));
    ASSERT_TRUE(stalled.back()->WaitFor("retry: "));  // admitted
  }
  HttpPeer reader(bot.port());
  ASSERT_TRUE(reader.Get(kEvents));
  ASSERT_TRUE(reader.WaitFor("retry: "));
  // Fill the stalled streams' socket buffers and queues with big cards.
  const CardListener sink = bot.overlay().Listener();
  // At 500 bytes a prompt, this is 2.5 MB for each stream. The calls run on the test's own thread,
  // so a listener that waited for a slow client would hold up the test right here.
  for (std::uint64_t n = 1; n <= 5000; ++n) {
    sink(cardOf(n, "flood", std::string(500, 'f')));
  }
  // Well inside the server's write timeout: the chat does not wait for it.
  bot.session().SendLine("PING :tmi.twitch.tv");
  // This card comes after the whole flood. A full queue drops its oldest cards, so the newest one
  // still reaches the page that reads.
  bot.Say("viewer", "!card");
  EXPECT_TRUE(bot.session().WaitFor("PONG :tmi.twitch.tv\r\n", 2s));
  EXPECT_TRUE(
      bot.session().WaitFor("PRIVMSG #lanternhall :Your prompt is : ", 2s));
  // The page that reads still gets the card.
  EXPECT_TRUE(reader.WaitFor("\"nick\":\"viewer\"", 10s));
}

TEST(OverlayExecutable, AMalformedSettingGivesOneLineAndStatus2) {
  ScratchDir scratch;
  for (const std::string_view value : {"seventy", "host:0", "red\x1b[31m"}) {
    SCOPED_TRACE(value);
    Launch launch;
    launch.argv = {CHORUSDECK_BINARY};
    // The token file is set to a path in the scratch folder where nothing is written, so the run
    // can't pick up an account of the machine it runs on.
    launch.env = BaseEnvironment(
        scratch.path(), {"CHORUSDECK_OVERLAY=" + std::string(value),
                         "TWITCH_OAUTH_JSON=" + scratch.path() + "/none.json"});
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, 2);
    // The line goes to standard output with no stamp, in the parser's own words, and standard
    // error stays empty.
    EXPECT_EQ(run.out, ParseOverlayAddress(value).error().message + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(OverlayExecutable, ListsTheSettingInItsHelp) {
  Launch launch;
  launch.argv = {CHORUSDECK_BINARY, "--help"};
  const auto run = RunProcess(launch);
  EXPECT_EQ(run.status, 0);
  // The line break and the two spaces tie the match to an entry of the list, so a mention of the
  // name within a sentence would not do.
  EXPECT_NE(run.out.find("\n  CHORUSDECK_OVERLAY "), std::string::npos);
}

}  // namespace
}  // namespace chorusdeck::overlay_test
