// The overlay's address, its URL and its setting: what the programs that do
// not serve the overlay (the practice chat) need of it, without its server.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ascii/ascii.h"
#include "console/console.h"
#include "os/net.h"
#include "overlay/overlay.h"
#include "overlay/overlay_key.h"
#include "settings/settings.h"

namespace chorusdeck {

// A host with a colon in it is taken for an IPv6 address and put in brackets, so that its own
// colons cannot be read as the one before the port: ::1 and 7070 give [::1]:7070.
std::string HostPort(const OverlayAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + address.port;
}

Result<OverlayAddress> ParseOverlayAddress(std::string_view value) {
  // Built before any parsing because both failures below return the same text, which quotes the
  // value as the user gave it.
  const std::string expected =
      "CHORUSDECK_OVERLAY: " + QuotedValue(value) +
      " is not a port or host:port; expected such as 7070 or 127.0.0.1:7070.";
  OverlayAddress address;
  // A port alone listens on the default host.
  const std::string hostAndPort = value.contains(':')
                                      ? std::string(value)
                                      : address.host + ":" + std::string(value);
  if (hostAndPort.contains("://")) return Fail(expected);
  auto endpoint = ParseEndpoint(hostAndPort);
  if (!endpoint) return Fail(expected);
  address.host = endpoint->host;
  address.port = endpoint->port;
  return address;
}

bool IsLoopbackHost(std::string_view host) {
  // The name is accepted as plain text, in this exact spelling. Other text counts only when
  // ParseIpAddress reads it as an address and IsLoopback agrees.
  if (host == "localhost") return true;
  const auto ip = ParseIpAddress(std::string(host));
  return ip && IsLoopback(*ip);
}

// The key goes into the query unescaped. That holds for keys of hexadecimal digits, none of which
// has a meaning of its own in a URL; another alphabet would need escaping here.
std::string OverlayUrl(const OverlayAddress& address, std::string_view key) {
  return "http://" + HostPort(address) + "/?key=" + std::string(key);
}

// Splits `host`, the text a browser names the server by, into name and port, then requires the
// port to be the overlay's and the name to be a loopback one, the overlay's own or one of
// `otherNames`.
bool IsOverlayHost(std::string_view host, const OverlayAddress& address,
                   std::span<const std::string> otherNames) {
  std::string_view name = host;
  std::string_view port;
  // The last colon starts a port only when no bracket closes after it. "[::1]:7070" splits into
  // "[::1]" and "7070", while the last colon of "[::1]" lies inside the brackets and the text
  // stays whole as the name.
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      host.find(']', colon) == std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // Without a port the browser means HTTP's own, 80.
  if (port.empty() ? address.port != "80" : port != address.port) return false;
  // The name taken from `host` keeps its brackets, so the overlay's own IPv6 host needs them too
  // before the two can compare equal.
  const bool v6 = address.host.find(':') != std::string::npos;
  const std::string own = v6 ? "[" + address.host + "]" : address.host;
  for (const std::string_view allowed :
       {std::string_view("127.0.0.1"), std::string_view("localhost"),
        std::string_view("[::1]"), std::string_view(own)}) {
    if (EqualsIgnoringAsciiCase(name, allowed)) return true;
  }
  // These are compared with the name after the port is cut off, so an entry must hold no port, and
  // an IPv6 one must be in brackets.
  return std::ranges::any_of(otherNames, [name](const std::string& other) {
    return EqualsIgnoringAsciiCase(name, other);
  });
}

// Applying the returned setting stores the parsed address in `address`, which therefore has to
// outlive the settings list; RenewKeyCommand reads it right after ApplySettings.
std::vector<Setting> OverlaySettings(std::optional<OverlayAddress>& address) {
  return {{.variable = "CHORUSDECK_OVERLAY",
           .apply = ParsedInto(ParseOverlayAddress, address),
           .value = "[HOST:]PORT",
           .help = "turns on the overlay page for the streaming software: "
                   "PORT (on 127.0.0.1) or HOST:PORT, such as 7070; add the "
                   "URL it prints as a browser source (on 0.0.0.0 or [::] it "
                   "also lists the URLs for another computer). The URL "
                   "carries the overlay's key, kept in "
                   "~/.local/state/chorusdeck/overlay-key (mode 0600) and the "
                   "same at every start; chorusdeck --new-overlay-key makes a "
                   "new one (the old URL then stops working). The "
                   "streamer's dock is at /dock on the same server: its URL "
                   "(Dock: ...) holds a token kept in "
                   "~/.local/state/chorusdeck/dock-token, which "
                   "chorusdeck --new-dock-token renews. Unset: off",
           .brief = "PORT: the overlay page for OBS, on 127.0.0.1:PORT"}};
}

std::string KeptKey(std::string_view stateFolder, const KeyFile& file,
                    const KeyWords& words) {
  auto kept = LoadKeyFile(stateFolder, file);
  // `replaced` is empty both for a key that was read and for a first key made where no file was,
  // so the warning appears only when an unusable file gave way and URLs handed out earlier stop
  // working.
  if (kept && !kept->replaced.empty()) {
    printWarning(
        "[%s] Warning the %s's %s file %s was replaced by a new %s (%s): %s "
        "needs the new URL below.\n",
        timeStamp(), words.page, words.key, VisibleText(kept->path), words.key,
        kept->replaced, words.holder);
  }
  // From here on nothing could be kept: the key made below lives in memory alone, and the next
  // start will have another.
  if (kept) return kept->key;
  printWarning(
      "[%s] Warning %s; the %s's URL holds a new %s until the bot "
      "stops.\n",
      timeStamp(), VisibleText(kept.error().message), words.page, words.key);
  // Only a system without random bytes fails here, and the server then
  // refuses the empty key.
  return NewOverlayKey().value_or("");
}

// Replaces the key first and works out the URL to print afterwards. Returns 2 when the key could
// not be written and 0 otherwise, even when the address is unknown.
int RenewKeyCommand(std::string_view stateFolder, const KeyFile& file,
                    const KeyWords& words) {
  auto kept = RenewKeyFile(stateFolder, file);
  if (!kept) {
    printPlain(VisibleText(kept.error().message));
    return 2;
  }
  // The address the overlay would have at the next start, when its
  // setting holds one.
  std::optional<OverlayAddress> address;
  // A setting that is unset or malformed does not undo the renewal; it only makes the printed URL
  // fall back to the placeholder with PORT in it.
  const bool applied = ApplySettings(OverlaySettings(address)).has_value();
  const std::string at = applied && address ? "http://" + HostPort(*address)
                                            : "http://127.0.0.1:PORT";
  printPlain("A new " + std::string(words.page) + " " + std::string(words.key) +
                 " is in",
             VisibleText(kept->path) + ":", "from the bot's next start the",
             words.page, "is at", at + std::string(words.path) + kept->key,
             "(the old URL no longer works; put this one in " +
                 std::string(words.holder) + ").");
  return 0;
}

int NewOverlayKeyCommand(std::string_view stateFolder) {
  return RenewKeyCommand(stateFolder, kOverlayKeyFile, kOverlayKeyWords);
}

}  // namespace chorusdeck
