// Route tests on Dovecot for the routes that change mailboxes: what a
// folder holds afterwards, read on a session of its own (after the rawlog
// of the route has been read: the probe's commands are in it too).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/select.h"
#include "support/route_fixture.h"

namespace qdx::mail {

using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::Listener;
using Uids = std::vector<std::uint32_t>;

class ChangesOnDovecot : public qdx::test::RouteTest {
 protected:
  // UID -> flags (as the server lists them, "\Recent" left out) of every
  // message of the folder.
  std::map<std::uint32_t, std::vector<std::string>> flags_of(const Account& a, const std::string& folder) {
    auto r = with_session(a, [folder](SessionLease& l) -> asio::awaitable<qdx::test::RouteResult> {
      auto s = co_await select_folder(l, folder, true);
      if (!s) co_return err(std::move(s.error()));
      nlohmann::json out = nlohmann::json::object();
      if (s->exists == 0) co_return out;
      imap::Command c("UID FETCH 1:* (UID FLAGS)");
      auto f = co_await with_command_deadline(l, std::move(c));
      if (!f) co_return err(imap_error_to_mail_error(f.error()));
      for (const auto& resp : f->responses)
        if (const auto* d = resp.template get<imap::FetchData>(); d && d->uid) {
          nlohmann::json flags = nlohmann::json::array();
          for (const auto& x : d->flags.value_or(std::vector<std::string>{}))
            if (x != "\\Recent") flags.push_back(x);
          out[std::to_string(*d->uid)] = flags;
        }
      co_return out;
    });
    EXPECT_TRUE(r.ok()) << r.error();
    std::map<std::uint32_t, std::vector<std::string>> m;
    if (r)
      for (auto& [k, v] : r->items()) m[static_cast<std::uint32_t>(std::stoul(k))] = v.get<std::vector<std::string>>();
    return m;
  }

  std::vector<std::uint32_t> uids_of(const Account& a, const std::string& folder) {
    std::vector<std::uint32_t> out;
    for (const auto& [uid, flags] : flags_of(a, folder)) out.push_back(uid);
    return out;
  }

  // A folder of `count` messages with UIDs from 1, each with `flags`.
  static nlohmann::json folder(const std::string& path, int count, nlohmann::json flags = nlohmann::json::array()) {
    nlohmann::json messages = nlohmann::json::array();
    for (int i = 0; i < count; ++i) messages.push_back({{"flags", flags}});
    return {{"path", path}, {"messages", messages}};
  }
};

}  // namespace qdx::mail
