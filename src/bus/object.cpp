/*
 * Serves D-Bus objects. The sd-bus callback for a served path wraps each incoming method call in a
 * PendingCall and dispatches it. Introspectable and Properties calls are answered here from fixed
 * descriptions. Any other call goes to the matching method's handler, after its signature is
 * checked and the call is admitted under the connection's limits. A PendingCall owns the call
 * until it is answered; replying, error-replying, move-assigning over it or destroying it first
 * gives back the admission counts kept in the shared ConnectionState, and a call left unanswered
 * is answered Failed.
 */
#include "bus/object.hpp"

#include <set>
#include <utility>

#include "base/log.hpp"
#include "bus/connection.hpp"
#include "bus/detail.hpp"

namespace quelmar::bus {

namespace {

constexpr std::string_view LOG_TARGET = "quelmard::bus";

constexpr std::string_view INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
constexpr std::string_view PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr std::string_view PEER = "org.freedesktop.DBus.Peer";

// The standard interfaces every object has, as they appear in its introspection data.
const std::vector<Interface>& standard_interfaces() {
    // Built once, on the first call. dispatch answers Introspectable and Properties itself but
    // lets Peer calls fall through to the object's own interfaces.
    static const std::vector<Interface> standard = {
        {std::string(PEER),
         {{"Ping", {}, {}, {}, {}}, {"GetMachineId", {}, {{"machine_uuid", "s"}}, {}, {}}},
         {}},
        {std::string(INTROSPECTABLE), {{"Introspect", {}, {{"xml_data", "s"}}, {}, {}}}, {}},
        {std::string(PROPERTIES),
         {{"Get", {{"interface_name", "s"}, {"property_name", "s"}}, {{"value", "v"}}, {}, {}},
          {"GetAll", {{"interface_name", "s"}}, {{"props", "a{sv}"}}, {}, {}},
          {"Set", {{"interface_name", "s"}, {"property_name", "s"}, {"value", "v"}}, {}, {}, {}}},
         {{"PropertiesChanged",
           {{"interface_name", "s"},
            {"changed_properties", "a{sv}"},
            {"invalidated_properties", "as"}},
           {}}}},
    };
    return standard;
}

// Escapes the four characters that could end an attribute value or open markup; the apostrophe is
// left as is because every attribute below is written in double quotes. For example, `a<b` becomes
// `a&lt;b`.
std::string escape_xml(std::string_view text) {
    std::string out;
    // Only a lower bound: each escape makes the output longer than the input.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Doc lines are indented one space inside the comment; an empty line becomes a bare newline.
void render_doc(std::string& out, const std::vector<std::string>& doc, std::string_view indent) {
    if (doc.empty()) return;
    out += indent;
    out += "<!--\n";
    for (const auto& line : doc) {
        if (!line.empty()) {
            out += indent;
            out += ' ';
            out += line;
        }
        out += '\n';
    }
    out += indent;
    out += " -->\n";
}

// `direction` is null for signal arguments, which carry no direction attribute; an argument
// without a name gets no name attribute.
void render_args(std::string& out, const std::vector<Arg>& args, const char* direction) {
    for (const auto& a : args) {
        out += "      <arg";
        if (!a.name.empty()) out += " name=\"" + escape_xml(a.name) + "\"";
        out += " type=\"" + escape_xml(a.type) + "\"";
        if (direction != nullptr) out += std::string(" direction=\"") + direction + "\"";
        out += "/>\n";
    }
}

// A method or signal without arguments is written as a self-closing element, after its doc
// comment.
void render_interface(std::string& out, const Interface& iface) {
    out += "  <interface name=\"" + escape_xml(iface.name) + "\">\n";
    for (const auto& m : iface.methods) {
        render_doc(out, m.doc, "    ");
        out += "    <method name=\"" + escape_xml(m.name) + "\"";
        if (m.in.empty() && m.out.empty()) {
            out += "/>\n";
            continue;
        }
        out += ">\n";
        render_args(out, m.in, "in");
        render_args(out, m.out, "out");
        out += "    </method>\n";
    }
    for (const auto& s : iface.signals) {
        render_doc(out, s.doc, "    ");
        out += "    <signal name=\"" + escape_xml(s.name) + "\"";
        if (s.args.empty()) {
            out += "/>\n";
            continue;
        }
        out += ">\n";
        render_args(out, s.args, nullptr);
        out += "    </signal>\n";
    }
    out += "  </interface>\n";
}

// The names of the nodes directly below `path` among the served paths.
std::vector<std::string> children_of(const detail::ConnectionState& state,
                                     const std::string& path) {
    // For "/a" the prefix is "/a/", so "/a/b/c" and "/a/d" give "b" and "d", while "/a" itself and
    // "/ab" are skipped. The root keeps the prefix "/" so that no "//" appears.
    std::string prefix = path == "/" ? "/" : path + "/";
    // A set drops repeats ("/a/b/c" and "/a/b/x" both give "b") and sorts the names.
    std::set<std::string> names;
    for (const auto& [p, node] : state.objects) {
        if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) continue;
        // When there is no further slash, find returns npos, and the count becomes so large that
        // substr takes the rest of the path.
        names.insert(p.substr(prefix.size(), p.find('/', prefix.size()) - prefix.size()));
    }
    return {names.begin(), names.end()};
}

// An empty `interface` matches every interface, and the first method with that member name, in
// list order, wins. `found_in` is written only on a match.
const Method* find_method(const std::vector<Interface>& interfaces, std::string_view interface,
                          std::string_view member, const Interface** found_in) {
    for (const auto& i : interfaces) {
        if (!interface.empty() && i.name != interface) continue;
        for (const auto& m : i.methods) {
            if (m.name == member) {
                *found_in = &i;
                return &m;
            }
        }
    }
    return nullptr;
}

std::string invalid_args_text(std::string_view got, std::string_view interface,
                              std::string_view member, std::string_view expected) {
    return "Invalid arguments '" + std::string(got) + "' to call " + std::string(interface) + "." +
           std::string(member) + "(), expecting '" + std::string(expected) + "'.";
}

void dispatch(const detail::ObjectNode& node, PendingCall call) {
    // Copied, because the header's string_views would not outlive moving `call` into a reply.
    const std::string interface(call.message().interface());
    const std::string member(call.message().member());
    const std::string signature = call.message().signature();

    // The standard interfaces first; a call without an interface is matched by member name.
    const Interface* iface = nullptr;
    // A call without an interface named Get, GetAll, Set, Ping or Introspect therefore matches the
    // standard method before any of the object's own methods.
    const Method* standard = find_method(standard_interfaces(), interface, member, &iface);
    // A Peer match is passed over, so Peer calls go on to the lookup in the object's own
    // interfaces.
    if (standard != nullptr && iface->name != PEER) {
        // The check is exact: Get called with "s" only, rather than "ss", gets InvalidArgs.
        if (signature != standard->in_signature()) {
            (void)std::move(call).reply_error(
                ERROR_INVALID_ARGS,
                invalid_args_text(signature, iface->name, member, standard->in_signature()));
            return;
        }
        if (iface->name == INTROSPECTABLE) {
            (void)std::move(call).reply(
                introspect_xml(node.interfaces, children_of(*node.owner, node.path)));
        } else if (member == "GetAll") {
            (void)std::move(call).reply(Dict{});
        } else {
            (void)call.message().read<std::string>();
            // The first string, the interface name, has been read and dropped. The signature is
            // already checked, so this read should succeed; the empty fallback only keeps the text
            // well formed.
            auto property = call.message().read<std::string>();
            (void)std::move(call).reply_error(
                ERROR_UNKNOWN_PROPERTY,
                "Unknown property " + (property ? *property : std::string()) + ".");
        }
        return;
    }

    const Method* method = find_method(node.interfaces, interface, member, &iface);
    if (method == nullptr) {
        (void)std::move(call).reply_error(
            ERROR_UNKNOWN_METHOD,
            "Unknown method " + member + " or interface " + interface + " at " + node.path + ".");
        return;
    }
    std::string expected = method->in_signature();
    if (signature != expected) {
        (void)std::move(call).reply_error(
            ERROR_INVALID_ARGS, invalid_args_text(signature, iface->name, member, expected));
        return;
    }
    // No admission has been taken yet, so there is nothing to give back.
    if (!method->handler) return;  // `call` answers Failed as it goes
    // Admission comes before the handler gets the call. The counts stay held until the handler
    // answers the call or drops it.
    if (!call.admit()) {
        (void)std::move(call).reply_error(ERROR_LIMITS_EXCEEDED,
                                          "Too many calls in progress; try again later.");
        return;
    }
    // The handler takes ownership; it may answer now or keep the PendingCall and answer later.
    method->handler(std::move(call));
}

}  // namespace

// ---- descriptions ----------------------------------------------------------------------------

std::string Method::in_signature() const {
    // Concatenates the argument types in order: arguments of types "s", "s", "v" give "ssv".
    std::string sig;
    for (const auto& a : in) sig += a.type;
    return sig;
}

std::string introspect_xml(const std::vector<Interface>& interfaces,
                           const std::vector<std::string>& children) {
    std::string out =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n";
    // Every document lists the standard interfaces first, then the object's own, then its child
    // nodes.
    for (const auto& i : standard_interfaces()) render_interface(out, i);
    for (const auto& i : interfaces) render_interface(out, i);
    for (const auto& c : children) out += "  <node name=\"" + escape_xml(c) + "\"/>\n";
    out += "</node>\n";
    return out;
}

// ---- the message callback of a served object -------------------------------------------------

int detail::on_object_message(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    // `userdata` is the ObjectNode registered for the path.
    auto* node = static_cast<ObjectNode*>(userdata);
    // Returning 0 leaves anything but a method call unhandled, so sd-bus can pass it on.
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
    try {
        // shared_from_this keeps the ConnectionState alive for as long as the PendingCall lives,
        // and Message::ref takes a reference of its own next to sd-bus's.
        dispatch(*node, PendingCall(node->owner->shared_from_this(), Message::ref(m)));
    } catch (const std::exception& e) {
        // The PendingCall was destroyed on the way out and has answered Failed.
        log::logger(LOG_TARGET)
            ->error("handling {} at {} failed: {}", sd_bus_message_get_member(m), node->path,
                    e.what());
    }
    // Handled even when dispatch threw, since the destroyed PendingCall has already answered.
    return 1;
}

// ---- PendingCall -----------------------------------------------------------------------------

PendingCall::PendingCall(std::shared_ptr<detail::ConnectionState> connection, Message call)
    : connection_(std::move(connection)), call_(std::move(call)) {}

// The admitted flag moves with the call, so only one object ever gives back the counts; the
// emptied source neither answers nor releases.
PendingCall::PendingCall(PendingCall&& other) noexcept
    : connection_(std::move(other.connection_)),
      call_(std::move(other.call_)),
      admitted_(std::exchange(other.admitted_, false)) {}

PendingCall& PendingCall::operator=(PendingCall&& other) noexcept {
    if (this != &other) {
        // reply_error also releases, so release() below only acts when there is still an admission
        // to give back.
        if (call_)
            (void)std::move(*this).reply_error(ERROR_FAILED,
                                               "the call was dropped without an answer");
        release();
        connection_ = std::move(other.connection_);
        call_ = std::move(other.call_);
        admitted_ = std::exchange(other.admitted_, false);
    }
    return *this;
}

bool PendingCall::admit() {
    // Idempotent: a call already admitted, or already answered, is let through without being
    // counted again.
    if (admitted_ || !call_) return true;
    auto& state = *connection_;
    std::string_view sender = call_.sender();
    auto it = state.handlers_by_sender.find(sender);
    const std::size_t from_sender = it == state.handlers_by_sender.end() ? 0 : it->second;
    // Two caps: the calls in progress across all senders, and those of this one sender. A sender
    // at its own cap is refused while others can still be admitted.
    if (state.handlers_running >= HANDLER_LIMIT || from_sender >= HANDLER_LIMIT_PER_SENDER) {
        // Each refused sender is named once. Senders refused for the limit in all hold no call,
        // and new connections cost a peer nothing, so the names kept are bounded too: beyond
        // them, one line says that more are refused.
        if (state.refused.size() < REFUSED_NAMED_LIMIT) {
            // emplace reports a new entry only the first time, so a sender is logged once until
            // release erases its name.
            if (state.refused.emplace(sender).second) {
                log::logger(LOG_TARGET)
                    ->warn("refusing calls from {}: {} of its calls and {} in all are in progress",
                           sender, from_sender, state.handlers_running);
            }
        } else if (!state.refused_unnamed) {
            state.refused_unnamed = true;
            log::logger(LOG_TARGET)
                ->warn("refusing calls from more senders than are named: {} calls are in progress",
                       state.handlers_running);
        }
        return false;
    }
    if (it == state.handlers_by_sender.end()) {
        // Map entries are created only on admission, so a refused sender never gets one.
        it = state.handlers_by_sender.emplace(std::string(sender), 0).first;
    }
    ++it->second;
    ++state.handlers_running;
    admitted_ = true;
    return true;
}

// Gives back what `admit` counted; runs when the call is answered (the message is still there to
// name its sender) or dropped.
void PendingCall::release() {
    if (!admitted_) return;
    admitted_ = false;
    auto& state = *connection_;
    // Once no call is in progress, all refusal records are cleared, so a later refusal is logged
    // again.
    if (--state.handlers_running == 0) {
        state.refused.clear();
        state.refused_unnamed = false;
    }
    // The sender is read from `call_`, so this must run before `call_` is moved out; that is why
    // send_reply and reply_error release first.
    auto it = state.handlers_by_sender.find(call_.sender());
    if (it == state.handlers_by_sender.end()) return;
    if (--it->second == 0) {
        // A sender with no calls left is forgotten, together with its refusal record.
        state.refused.erase(it->first);
        state.handlers_by_sender.erase(it);
    }
}

PendingCall::~PendingCall() {
    if (call_) {
        log::logger(LOG_TARGET)
            ->debug("{} from {} was dropped without an answer", call_.member(), call_.sender());
        (void)std::move(*this).reply_error(ERROR_FAILED, "the call was dropped without an answer");
    }
}

// Replaces the held call with a new message that has the call's path, interface, member, sender,
// reply flag and serial but no body, so the call's arguments are no longer held here. A reply can
// still be built from it, and release still finds the sender.
Status PendingCall::drop_arguments() {
    if (!call_) return Error("the call has been answered already");
    sd_bus_message* call = call_.get();
    std::uint64_t cookie = 0;
    if (int r = sd_bus_message_get_cookie(call, &cookie); r < 0) {
        return detail::sd_error(r, "reading the call's serial");
    }
    // A stand-in with the same header fields the answer is built from: the reply is addressed to
    // its sender and refers to its serial.
    sd_bus_message* standin = nullptr;
    if (int r = sd_bus_message_new_method_call(sd_bus_message_get_bus(call), &standin, nullptr,
                                               sd_bus_message_get_path(call),
                                               sd_bus_message_get_interface(call),
                                               sd_bus_message_get_member(call));
        r < 0) {
        return detail::sd_error(r, "creating a stand-in for the call");
    }
    // Adopted at once, so each error return below frees it. `call_` is replaced only on success;
    // on any failure the original call is kept.
    Message owned = Message::adopt(standin);
    if (int r = sd_bus_message_set_sender(standin, sd_bus_message_get_sender(call)); r < 0) {
        return detail::sd_error(r, "setting the stand-in's sender");
    }
    if (int r = sd_bus_message_set_expect_reply(standin, call_.expects_reply() ? 1 : 0); r < 0) {
        return detail::sd_error(r, "setting the stand-in's reply flag");
    }
    // Sealing with the call's own cookie makes a reply built from this message refer to the call's
    // serial.
    if (int r = sd_bus_message_seal(standin, cookie, 0); r < 0) {
        return detail::sd_error(r, "sealing the stand-in");
    }
    call_ = std::move(owned);
    return {};
}

Connection PendingCall::connection() const {
    return Connection(connection_);
}

// Builds the reply only; the call stays unanswered until the reply is passed to send_reply.
Result<Message> PendingCall::new_reply() {
    if (!call_) return Error("the call has been answered already");
    sd_bus_message* reply = nullptr;
    if (int r = sd_bus_message_new_method_return(call_.get(), &reply); r < 0) {
        return detail::sd_error(r, "creating a reply");
    }
    return Message::adopt(reply);
}

Status PendingCall::send_reply(Message reply) {
    release();
    Message call = std::move(call_);  // answered from here on, whatever happens
    // With the no-reply flag set, the reply is dropped, but the call still counts as answered.
    if (!call.expects_reply()) return {};
    return connection_->send(reply.get());
}

// Answers Failed with the error's text if no answer was sent yet, and hands the same error back
// for the handler to return.
Status PendingCall::finish_with_failure(Error why) {
    if (call_) (void)std::move(*this).reply_error(ERROR_FAILED, why.to_string());
    return why;
}

Status PendingCall::reply_error(std::string_view name, std::string_view text) && {
    if (!call_) return Error("the call has been answered already");
    release();
    Message call = std::move(call_);
    if (!call.expects_reply()) return {};
    // sd_bus_error takes C strings, and a string_view need not end in a NUL;
    // SD_BUS_ERROR_MAKE_CONST does not copy, so `n` and `t` must outlive the call below.
    std::string n(name), t(text);
    sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(n.c_str(), t.c_str());
    sd_bus_message* reply = nullptr;
    if (int r = sd_bus_message_new_method_error(call.get(), &reply, &error); r < 0) {
        return detail::sd_error(r, "creating an error reply");
    }
    Message owned = Message::adopt(reply);
    return connection_->send(owned.get());
}

}  // namespace quelmar::bus
