/*
 * Receives each web view's "pellora" script messages, checks every call against the permission
 * grant and answers it exactly once. WebKit's reply signal reaches BridgeSignals::on_message,
 * which hands the view to on_call. on_call parses the message and judges it by the view's
 * committed document through decide_call. It then refuses the call, runs one of the built-in event
 * operations, or passes it to the dispatcher. Every path answers through a shared PendingReply,
 * which sends on the main thread. Listeners added by "listen" live in each PageView until the view
 * is detached or commits a new document; deliver runs event_script for each matching one.
 */
#include "shell/gtk/windows/page_bridge.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "context/page_table.h"
#include "shell/gtk/main_thread.h"

namespace pellora::gtk {
namespace {

// The handler name registered on every content manager; it must match the detail of the signal
// connected in attach.
constexpr const char* kHandlerName = "pellora";

// The references that answering one message needs. Released on the main thread.
struct ReplyHandle {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  // Takes its own reference to the reply and the context, so both outlive the signal emission; the
  // destructor drops them, which finish arranges to happen on the main thread.
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~ReplyHandle() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  // Wraps the text as a JavaScript string in the message's own context and returns it as the
  // reply's value; the value's reference is dropped once handed over.
  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// One call awaiting its answer: answered exactly once, from any thread; a call whose last
// reply function goes away unanswered is rejected, so that no promise of a page stays pending.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : handle_(std::make_shared<ReplyHandle>(reply, context)) {}
  // The exchange decides between answer and destruction: whichever sets the flag first sends. A
  // PageCall dropped without a reply gives the page {"ok":false,"error":"No answer to <cmd>"}.
  ~PendingReply() {
    if (!answered_.exchange(true)) finish(reply_text(false, Json("No answer to " + cmd_)));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Used only in the text of that rejection.
  void set_command(std::string cmd) { cmd_ = std::move(cmd); }

  void answer(bool ok, const Json& value) {
    // A second or later answer returns here without sending anything.
    if (answered_.exchange(true)) return;
    finish(reply_text(ok, value));
  }

 private:
  void finish(std::string text) {
    // Moving handle_ out leaves this object without a reference, so once the posted task has run,
    // its copy is the last one.
    std::shared_ptr<ReplyHandle> handle = std::move(handle_);
    if (on_main_thread()) {
      handle->send(text);
      return;
    }
    // Moved, not copied: the last reference, and with it the web view's reply and script
    // context, must go on the main thread.
    post_to_main([handle = std::move(handle), text = std::move(text)] { handle->send(text); });
  }

  std::atomic<bool> answered_{false};
  std::shared_ptr<ReplyHandle> handle_;
  std::string cmd_;
};

// Only a JSON integer counts: a missing member, 3.5 or "3" gives nothing.
std::optional<std::int64_t> integer_member(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Nothing when the member is missing or not a string; an empty string is returned as it is.
std::optional<std::string> text_member(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

struct BridgeSignals {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    // The PageView pointer given as data in attach, which detach disconnects before the view goes
    // away.
    auto* view = static_cast<PageView*>(data);
    view->bridge->on_call(*view, message, reply);
    return TRUE;  // answered now or later, always exactly once
  }
};

std::string reply_text(bool ok, const Json& value) {
  Json reply = Json::object();
  reply["ok"] = ok;
  reply[ok ? "value" : "error"] = value;
  return to_compact(reply);
}

// With event "x", id 7 and a null payload this yields a dispatch of
// {"event":"x","id":7,"payload":null}. The && guard makes it do nothing on a page without the
// global.
std::string event_script(std::string_view event, std::int64_t id, const Json& payload) {
  Json message = Json::object();
  message["event"] = std::string(event);
  message["id"] = id;
  message["payload"] = payload;
  // One JSON value written as a whole is a valid JavaScript expression.
  return "window.__SHELL_IPC__&&window.__SHELL_IPC__.dispatch(" + to_compact(message) + ")";
}

// grant_ is held by reference, so the grant must outlive the bridge.
PageBridge::PageBridge(const ResolvedGrant& grant, PageDispatcher dispatch,
                       const std::array<std::string_view, kGlobalApiScriptCount>& scripts)
    : grant_(grant), dispatch_(std::move(dispatch)), scripts_(scripts) {}

WebKitUserContentManager* PageBridge::new_content_manager() const {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  for (std::string_view script : scripts_) {
    // Copied because a string_view need not end in a NUL, which the C call needs.
    const std::string source(script);
    WebKitUserScript* user_script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
  // A fresh manager per call, so each web view holds its own handler registration.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                          nullptr);
  return manager;
}

void PageBridge::attach(PageView& view) {
  view.bridge = this;
  // The view's address is the signal data, so the PageView must stay where it is until detach.
  g_signal_connect(view.content, "script-message-with-reply-received::pellora",
                   G_CALLBACK(BridgeSignals::on_message), &view);
  views_.push_back(&view);
}

void PageBridge::detach(PageView& view) {
  // Pending replies keep their own references and are still answered after this.
  if (view.content) g_signal_handlers_disconnect_by_data(view.content, &view);
  views_.erase(std::remove(views_.begin(), views_.end(), &view), views_.end());
  view.listeners.clear();
}

void PageBridge::committed(PageView& view, const char* uri) {
  view.committed = true;
  view.committed_uri = uri ? uri : "";
  view.listeners.clear();  // listener ids restart with every document
}

void PageBridge::on_call(PageView& view, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The lambda copies the shared pointer, so the PendingReply lives as long as any copy of the
  // answer function; when the last copy goes unanswered, the call is rejected.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  auto answer = [pending](bool ok, Json value) { pending->answer(ok, value); };

  Json call;
  // A non-string message leaves call null, which fails the check below as "Invalid call".
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    call = parse_lenient(text ? text : "");
    g_free(text);
  }
  auto cmd_member = call.is_object() ? call.find("cmd") : call.end();
  if (!call.is_object() || cmd_member == call.end() || !cmd_member->is_string()) {
    pending->set_command("the call");
    answer(false, Json("Invalid call"));
    return;
  }
  const std::string cmd = cmd_member->get<std::string>();
  pending->set_command(cmd);
  Json args = Json::object();
  // A missing or null args becomes an empty object; any other value, such as an array, is kept,
  // and the event operations then refuse it.
  if (auto a = call.find("args"); a != call.end() && !a->is_null()) args = *a;

  // Judged by the web view the handler belongs to and its committed document, never by
  // anything the message says.
  const bool local_page = view.local && view.committed && is_local_page_url(view.committed_uri);
  CallOrigin origin;
  origin.local_page = local_page;
  origin.page_url = view.committed_uri;
  origin.window_label = view.label;
  origin.webview_label = view.label;
  const CallDecision decision = decide_call(grant_, cmd, origin);

  switch (decision.route) {
    case CallRoute::Refused:
      answer(false, Json(decision.error));
      return;
    case CallRoute::BuiltIn:
      built_in(view, cmd, decision.plugin, decision.command, args, answer);
      return;
    case CallRoute::Dispatcher: {
      PageCall page_call{cmd, to_compact(args), view.label, answer};
      // No dispatcher, or one that returns false, counts as an unknown command. The local answer
      // still holds the PendingReply, so this reply goes out even though page_call was moved.
      if (!dispatch_ || !dispatch_(std::move(page_call))) {
        answer(false, Json("Command " + cmd + " not found"));
      }
      return;
    }
  }
}

void PageBridge::built_in(PageView& view, const std::string& cmd, const std::string& plugin,
                          const std::string& command, const Json& args,
                          const std::function<void(bool, Json)>& reply) {
  const Json invalid("Invalid arguments to " + cmd);
  if (plugin == "event" && args.is_object()) {
    const auto event = text_member(args, "event");
    if (command == "listen") {
      const auto id = integer_member(args, "handler");
      // A repeated listen adds a second entry, and deliver then runs the script once for each
      // entry.
      if (!event || event->empty() || !id) return reply(false, invalid);
      view.listeners.push_back({*event, *id});
      return reply(true, Json(*id));
    }
    if (command == "unlisten") {
      const auto id = integer_member(args, "eventId");
      if (!event || !id) return reply(false, invalid);
      // Removes every entry with that event and id; when none matches, the answer is still ok with
      // null. An empty event name is accepted here.
      std::erase_if(view.listeners,
                    [&](const PageView::Listener& l) { return l.event == *event && l.id == *id; });
      return reply(true, Json(nullptr));
    }
    // An absent payload is delivered as null.
    const Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (command == "emit") {
      if (!event || event->empty()) return reply(false, invalid);
      deliver(*event, payload);
      return reply(true, Json(nullptr));
    }
    if (command == "emit_to") {
      const auto target = args.find("target");
      if (!event || event->empty() || target == args.end() || !target->is_object()) {
        return reply(false, invalid);
      }
      const auto kind = text_member(*target, "kind");
      // "Any" needs no label. A missing kind compares unequal here and is refused below. Any other
      // kind delivers only to views of that label; its value is not checked further.
      if (kind == "Any") {
        deliver(*event, payload);
        return reply(true, Json(nullptr));
      }
      const auto label = text_member(*target, "label");
      if (!kind || !label) return reply(false, invalid);
      deliver(*event, payload, *label);
      return reply(true, Json(nullptr));
    }
  }
  // Granted by the check, but this shell has no such operation.
  reply(false, Json("Command " + cmd + " is not available in this desktop shell"));
}

void PageBridge::deliver(std::string_view event, const Json& payload,
                         std::optional<std::string_view> label) {
  // Popups carry their opener's label, so a labelled delivery reaches them as well.
  for (PageView* view : views_) {
    if (label && view->label != *label) continue;
    for (const PageView::Listener& l : view->listeners) {
      if (l.event != event) continue;
      const std::string script = event_script(event, l.id, payload);
      // No callback is given, so the script's result and any error are dropped.
      webkit_web_view_evaluate_javascript(view->view, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
}

std::size_t PageBridge::listener_count(std::string_view label, std::string_view event) const {
  std::size_t n = 0;
  for (const PageView* view : views_) {
    // Popups are left out of the count, although deliver reaches their listeners.
    if (view->label != label || view->popup) continue;
    n += static_cast<std::size_t>(std::count_if(
        view->listeners.begin(), view->listeners.end(),
        [&](const PageView::Listener& l) { return l.event == event; }));
  }
  return n;
}

}  // namespace pellora::gtk
