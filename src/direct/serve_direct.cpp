/*
 * Runs the signalling loop. serve_direct gets an introduction from the reading server, runs one
 * start with it, and rests before the next. Each start checks that the reader still allows
 * reading, long-polls the account server and spawns one task per offer found. A failed check or
 * poll leads to a fresh introduction, and a start ends only when re-introduction after a refused
 * check fails. Shutting a start down ends its sharing, closes every open peer under the list's
 * lock, then awaits the offer tasks.
 */
#include "direct/serve_direct.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "direct/bounded_fetch.hpp"
#include "direct/direct_log.hpp"
#include "direct/percent_encode.hpp"

namespace vemo::direct {

namespace {

// Offers carry whole session descriptions and candidate lists, a few kilobytes each.
constexpr std::size_t kMaxPollBytes = 8 << 20;

// One long poll. The offers of a successful poll, in message order; nothing when it failed.
rt::Task<std::optional<std::vector<nlohmann::json>>> poll(const Introduction& introduction,
                                                          std::chrono::milliseconds timeout) {
  rt::HttpRequest request{
      .url = poll_address(introduction),
      .headers = {{"Authorization", subst("Bearer {}", introduction.token)},
                  {"User-Agent", "VemoOne"}},
      .timeout = timeout,
      .schemes = kAccountServerSchemes,
  };
  const auto reply = co_await fetch_json(introduction.client, std::move(request), kMaxPollBytes);
  // A failed fetch yields nothing without a line here; only a non-2xx status is logged, and an
  // unparsed (discarded) body also yields nothing.
  if (!reply) co_return std::nullopt;
  if (reply->status < 200 || reply->status > 299) {
    direct_log(subst("poll: answered {}", reply->status));
    co_return std::nullopt;
  }
  if (reply->body.is_discarded()) co_return std::nullopt;

  // A 2xx reply that is no object, or has no "messages" array, counts as a successful poll with no
  // messages, so the loop polls again rather than re-introducing.
  nlohmann::json messages = nlohmann::json::array();
  if (reply->body.is_object()) {
    if (const auto it = reply->body.find("messages"); it != reply->body.end() && it->is_array())
      messages = *it;
  }
  direct_log(subst("poll: ok, {} message(s)", messages.size()));
  std::vector<nlohmann::json> offers;
  // find_offer moves `next` past every message it looks at, so each message is examined once.
  std::size_t next = 0;
  while (auto offer = find_offer(messages, next))
    offers.push_back(std::move(*offer));
  co_return offers;
}

struct Start {
  Introduction introduction;
  // Each start gets a fresh flag and peer list, so ending one start's sharing never touches a
  // later start's connections.
  SharingFlag sharing_active = std::make_shared<Sharing>();
  OpenPeers open_peers = std::make_shared<OpenPeerList>();
  std::vector<rt::JoinHandle<void>> offer_tasks;
};

void hand_on(Start& start, const OfferHandler& handler, std::vector<nlohmann::json> offers) {
  direct_log(subst("poll: {} offer(s)", offers.size()));
  for (auto& offer : offers) {
    // The callable form keeps the handler and its inputs alive for as long as the task runs.
    start.offer_tasks.push_back(
        rt::spawn([handler, introduction = start.introduction, offer = std::move(offer),
                   flag = start.sharing_active, peers = start.open_peers]() {
          // The introduction is copied at spawn, so a later re-introduction that replaces
          // start.introduction leaves running tasks with the one they were handed.
          return handler(introduction, offer, flag, peers);
        }));
  }
}

// Every connection's requests end with the sharing; the connections are closed at once, not
// when their tasks next look, and only then are the tasks awaited.
rt::Task<void> shut_down(Start& start) {
  // Ended first, so watchers run now and any task loading the flag sees it off before its peer is
  // closed.
  start.sharing_active->end();
  {
    // Held until the last close has completed, so nothing sees a half-drained list.
    auto guard = co_await start.open_peers->mutex.lock();
    auto peers = std::move(start.open_peers->peers);
    // A moved-from vector is only valid, not surely empty; clearing makes it empty for whoever
    // takes the lock next.
    start.open_peers->peers.clear();
    for (const auto& peer : peers)
      co_await peer->close();
  }
  // Every task still listed is awaited, finished or not.
  for (const auto& task : start.offer_tasks)
    co_await task.join();
}

// One start: from "serve: starting" until the reading server withdraws and the start has shut
// down.
rt::Task<void> serve_start(Introduction introduction, const ServeOptions& options) {
  Start start{.introduction = std::move(introduction)};
  direct_log("serve: starting");
  for (;;) {
    // A refused check tries a fresh introduction first; only when that fails too does the start
    // end.
    if (!co_await reader_is_readable(start.introduction)) {
      auto again = co_await introduce_from_reader(start.introduction.reader_url,
                                                  start.introduction.reader_token);
      if (!again) {
        direct_log("serve: the reader no longer says this Mac is readable");
        break;
      }
      direct_log("serve: introduced again after the reader refused");
      start.introduction = std::move(*again);
      continue;
    }
    if (auto offers = co_await poll(start.introduction, options.timings.poll_timeout)) {
      if (!offers->empty()) hand_on(start, options.handle_offer, std::move(*offers));
      // Finished tasks are pruned after each successful poll, so the list does not grow across a
      // long start.
      std::erase_if(start.offer_tasks, [](const auto& task) { return task.is_finished(); });
      continue;
    }
    auto again = co_await introduce_from_reader(start.introduction.reader_url,
                                                start.introduction.reader_token);
    if (again) {
      direct_log("serve: introduced again after a failed poll");
      start.introduction = std::move(*again);
      continue;
    }
    // Paused only when both the poll and the re-introduction failed; the next round checks and
    // polls with the old introduction.
    co_await rt::sleep_for(options.timings.pause);
  }
  co_await shut_down(start);
}

}  // namespace

std::optional<nlohmann::json> find_offer(const nlohmann::json& messages, std::size_t& next) {
  if (!messages.is_array()) return std::nullopt;
  while (next < messages.size()) {
    const auto& message = messages[next++];
    if (!message.is_object()) continue;
    const auto type = message.find("type");
    const auto payload = message.find("payload");
    if (type == message.end() || *type != "offer" || payload == message.end()) continue;
    const auto sdp = json_text(*payload, "sdp");
    // Only the payload is returned, and only when its "sdp" is non-empty text.
    if (sdp && !sdp->empty()) return *payload;
  }
  return std::nullopt;
}

std::string poll_address(const Introduction& introduction) {
  std::string address =
      subst("{}/v1/signal/{}?from=mac", without_trailing_slashes(introduction.accounts),
            percent_encode(introduction.device));
  // An empty name leaves the parameter out entirely.
  if (!introduction.name.empty()) address += subst("&name={}", percent_encode(introduction.name));
  return address;
}

rt::Task<void> serve_direct(std::string reader_url, std::string reader_token) {
  return serve_direct(std::move(reader_url), std::move(reader_token), ServeOptions{});
}

rt::Task<void> serve_direct(std::string reader_url, std::string reader_token,
                            ServeOptions options) {
  for (;;) {
    // A failed introduction and a finished start both lead to the same rest before trying again.
    if (auto introduction = co_await introduce_from_reader(reader_url, reader_token))
      co_await serve_start(std::move(*introduction), options);
    co_await rt::sleep_for(options.timings.rest);
  }
}

}  // namespace vemo::direct
