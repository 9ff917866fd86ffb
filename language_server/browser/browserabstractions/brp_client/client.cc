// The typed Browser, Target, Runtime, Fetch and Page calls, Holder,
// NewHolder and NewPipeHolder.
#include <string>
#include <type_traits>
#include <utility>

#include "base/task/defer.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"
#include "language_server/browser/browserabstractions/brp_client/conn.h"

namespace brpclient {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Small parameter objects go through the JSON library once.
RawJSONWriter fromJSON(const OrderedJson& j) {
  // The text is made here, so size_hint is exact and write only appends. Copies of the writer
  // share the one string, which lives as long as the last of them.
  auto text = std::make_shared<std::string>(j.dump());
  RawJSONWriter w;
  w.size_hint = text->size();
  w.write = [text](std::string& out) { out.append(*text); };
  return w;
}

// Builds a phrase such as "brp.Target: CloseTarget" and wraps the cause in it. Several callers
// pass the outcome of a call without testing it first, so they rely on Wrap leaving an empty Error
// empty.
Error typed(const char* domain, const char* op, const Error& cause) {
  std::string phrase = "brp.";
  phrase.append(domain).append(": ").append(op);
  return Wrap(phrase, cause);
}

// Decodes `result` with `fn`; the library's type errors become an error
// that names the method.
// Converting a JSON number outside an integer's range is undefined, so an
// integer field takes only a JSON integer.
struct NotAnInteger {};

template <class T, class Fn>
Result<T> decode(std::string_view method, const Json& j, Fn&& fn) {
  try {
    // A null result is accepted and yields a T with its defaults, while an array or a string is
    // refused. If fn throws halfway, the partly filled value is dropped and only the error leaves.
    T out{};
    if (!j.is_null() && !j.is_object()) {
      return DecodeError(method, "result is not an object");
    }
    if (j.is_object()) fn(j, out);
    return out;
  } catch (const Json::exception& e) {
    // Reached when a field has the wrong JSON type, such as a number where a string is expected.
    // Catching it here keeps the library's exceptions from passing through the typed calls, which
    // report by Result.
    return DecodeError(method, e.what());
  } catch (const NotAnInteger&) {
    return DecodeError(method, "a number that is not an integer");
  }
}

template <class T>
T as(const Json& v) {
  // bool counts as integral in C++ but is no integer in JSON, so without the exclusion a plain
  // true would be refused. For an int field, 3 passes and 3.0 throws, since the library holds the
  // latter as a floating-point number.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!v.is_number_integer()) throw NotAnInteger{};
  }
  return v.get<T>();
}

// A key that is missing or null leaves `out` as it was, so a reply may omit fields without
// failing. A value of the wrong type throws, and decode turns that into an error; these helpers
// therefore belong inside a function that decode runs.
template <class T>
void get(const Json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it != o.end() && !it->is_null()) out = as<T>(*it);
}
// Overload resolution prefers this form for optional fields. It converts to the inner T, so the
// integer check still applies, and an absent field stays empty instead of looking like a zero or
// an empty string.
template <class T>
void get(const Json& o, const char* key, std::optional<T>& out) {
  auto it = o.find(key);
  if (it != o.end() && !it->is_null()) out = as<T>(*it);
}

void decodeRemoteObject(const Json& o, runtime::RemoteObject& r) {
  get(o, "type", r.type);
  get(o, "subtype", r.subtype);
  get(o, "className", r.className);
  get(o, "description", r.description);
  get(o, "objectId", r.objectId);
  // The value is kept as JSON text, not decoded: the string a is stored with its quotes and a JSON
  // null as the text null. Only a missing key leaves r.value alone, unlike get, which skips null
  // as well.
  if (auto it = o.find("value"); it != o.end()) r.value = it->dump();
}

void decodeExceptionDetails(const Json& o, runtime::ExceptionDetails& d) {
  get(o, "exceptionId", d.exceptionId);
  get(o, "text", d.text);
  get(o, "lineNumber", d.lineNumber);
  get(o, "columnNumber", d.columnNumber);
  // The optional must be given an object before decodeRemoteObject can fill it. An "exception"
  // that is not an object is passed over and the optional stays empty.
  if (auto it = o.find("exception"); it != o.end() && it->is_object()) {
    d.exception.emplace();
    decodeRemoteObject(*it, *d.exception);
  }
}

// Shared by Evaluate and CallFunctionOn, whose replies have the same shape. A script that throws
// does not make the call fail: the Result is ok and exceptionDetails is set, so callers must look
// there before they use result.
template <class Reply>
void decodeEvaluation(const Json& o, Reply& r) {
  if (auto it = o.find("result"); it != o.end() && it->is_object()) {
    decodeRemoteObject(*it, r.result);
  }
  if (auto it = o.find("exceptionDetails"); it != o.end() && it->is_object()) {
    r.exceptionDetails.emplace();
    decodeExceptionDetails(*it, *r.exceptionDetails);
  }
}

template <class Args>
OrderedJson createTargetParams(const Args& a) {
  OrderedJson j = OrderedJson::object();
  j["url"] = a.url;
  // The tests ask whether a field is set, not whether it is true. A background of false is sent as
  // false, and an unset one is left out of the message.
  if (a.width) j["width"] = *a.width;
  if (a.height) j["height"] = *a.height;
  if (a.browserContextId) j["browserContextId"] = *a.browserContextId;
  if (a.enableBeginFrameControl)
    j["enableBeginFrameControl"] = *a.enableBeginFrameControl;
  if (a.newWindow) j["newWindow"] = *a.newWindow;
  if (a.background) j["background"] = *a.background;
  if (a.forTab) j["forTab"] = *a.forTab;
  // Decided at compile time: for an Args type without a `hidden` member the branch is not
  // compiled, so one template can serve argument types with and without it.
  if constexpr (requires { a.hidden; }) {
    if (a.hidden) j["hidden"] = *a.hidden;
  }
  return j;
}

Result<target::CreateTargetReply> CallCreateTarget(Conn& conn,
                                                   const Context& ctx,
                                                   const OrderedJson& params) {
  RawJSONWriter w = fromJSON(params);
  // The error goes back without the typed phrase. CreateTarget adds it, and CreateHiddenTarget
  // returns the error as it stands.
  Result<Json> r = conn.Call(ctx, "Target.createTarget", &w);
  if (!r.ok()) return r.error();
  return decode<target::CreateTargetReply>(
      "Target.createTarget", *r,
      [](const Json& o, target::CreateTargetReply& out) {
        get(o, "targetId", out.targetId);
      });
}

// Calls a method whose reply carries nothing the caller needs.
Error callNoReply(Conn& conn, const Context& ctx, std::string_view method,
                  const OrderedJson* params) {
  // The writer is declared outside the condition because Call gets a pointer to it; inside the
  // `if` it would be gone by then. Without params Call gets null rather than an empty object.
  RawJSONWriter w;
  if (params) w = fromJSON(*params);
  Result<Json> r = conn.Call(ctx, method, params ? &w : nullptr);
  // The reply is dropped without being decoded, so its shape cannot cause an error here.
  return r.ok() ? Error() : r.error();
}

// Hands out the events of one method. The buffer holds them as JSON, and Recv decodes one on the
// caller's thread at the time it is asked for. The stream ends by Close, by the destructor or when
// the context is done, and all three go through EndNow on the shared buffer.
template <class Event>
class EventSubscription final : public Subscription<Event> {
 public:
  using DecodeFn = void (*)(const Json&, Event&);
  EventSubscription(const Context& ctx, std::shared_ptr<EventBuffer> buf,
                    std::string method, DecodeFn decode)
      : buf_(std::move(buf)), method_(std::move(method)), decode_(decode) {
    // Fn keeps the buffer alive: it may still run while we are destroyed.
    watch_ = ctx.Done().OnClose([buf = buf_, ctx] { buf->EndNow(ctx.Err()); });
  }
  ~EventSubscription() override { Close(); }

  bool WaitReady(const base::Signal& stop) override {
    return buf_->WaitReady(stop);
  }
  Result<Event> Recv() override {
    Result<Json> r = buf_->Recv();
    if (!r.ok()) return r.error();
    // An event that does not decode gives an error for this call only; the buffer is not ended, so
    // a later Recv can still deliver the next one.
    return decode<Event>(method_, *r, decode_);
  }
  // May run more than once, as the destructor calls it again after an explicit Close and the
  // context's callback may have ended the buffer before. EndNow has to bear repeated calls.
  Error Close() override {
    buf_->EndNow(Error::New("brp: subscription closed"));
    return {};
  }

 private:
  std::shared_ptr<EventBuffer> buf_;
  std::string method_;
  DecodeFn decode_;
  // Declared last and so destroyed first, before the buffer pointer and the method name. The
  // callback works on its own copies of the buffer and the context, not on this object.
  base::Watch watch_;
};

void decodeBindingCalled(const Json& o, runtime::BindingCalledReply& e) {
  get(o, "name", e.name);
  get(o, "payload", e.payload);
  get(o, "executionContextId", e.executionContextId);
}

void decodeRequestPaused(const Json& o, fetch::RequestPausedReply& e) {
  get(o, "requestId", e.requestId);
  // The URL and the method lie one level down, in "request". If that object is missing, the event
  // is still delivered with its requestId and the two fields keep their defaults.
  if (auto it = o.find("request"); it != o.end() && it->is_object()) {
    get(*it, "url", e.url);
    get(*it, "method", e.method);
  }
}

}  // namespace

// Built straight into the request, so that a large argument is copied once,
// by its own writer.
RawJSONWriter CallFunctionOnParams(const runtime::CallFunctionOnArgs& a) {
  // The object is left open for the writer to finish. Json(...).dump() supplies the quotes and
  // escapes, so a declaration f on object 7 starts as {"functionDeclaration":"f","objectId":"7"
  // and the optional flags follow only if set.
  std::string head = "{\"functionDeclaration\":";
  head.append(Json(a.functionDeclaration).dump());
  if (a.objectId)
    head.append(",\"objectId\":").append(Json(*a.objectId).dump());
  if (a.returnByValue)
    head.append(",\"returnByValue\":")
        .append(*a.returnByValue ? "true" : "false");
  if (a.awaitPromise)
    head.append(",\"awaitPromise\":")
        .append(*a.awaitPromise ? "true" : "false");
  // Taken before `head` is moved into the closure. The 1 is for the closing brace; 16 covers the
  // 15 characters of ,"arguments":[ and ]; 12 covers the at most 11 around one argument,
  // {"value":} and a comma. The hint thus does not fall short as long as the arguments' own hints
  // don't.
  size_t hint = head.size() + 1;
  if (!a.arguments.empty()) {
    hint += 16;
    for (const auto& arg : a.arguments) {
      hint += 12 + (arg.value ? arg.value->size_hint : 0);
    }
  }
  RawJSONWriter w;
  w.size_hint = hint;
  // `a` is captured by reference so that large arguments are not copied into the closure. The
  // writer must therefore not be used after the arguments are gone; `head` is owned by it.
  w.write = [&a, head = std::move(head)](std::string& out) {
    out.append(head);
    if (!a.arguments.empty()) {
      out.append(",\"arguments\":[");
      for (size_t i = 0; i < a.arguments.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('{');
        // An argument without a value still takes its place as {}, so those after it keep their
        // positions: 1 followed by an unset one gives [{"value":1},{}].
        if (a.arguments[i].value && a.arguments[i].value->write) {
          out.append("\"value\":");
          a.arguments[i].value->write(out);
        }
        out.push_back('}');
      }
      out.push_back(']');
    }
    out.push_back('}');
  };
  return w;
}

// Browser
// -----------------------------------------------------------------------

Result<browser::GetVersionReply> BrowserClient::GetVersion(const Context& ctx) {
  Result<Json> r = conn_->Call(ctx, "Browser.getVersion", nullptr);
  if (!r.ok()) return typed("Browser", "GetVersion", r.error());
  auto out = decode<browser::GetVersionReply>(
      "Browser.getVersion", *r, [](const Json& o, browser::GetVersionReply& v) {
        get(o, "protocolVersion", v.protocolVersion);
        get(o, "product", v.product);
      });
  // A failed call and a reply that does not decode get the same phrase in front, so the cause
  // behind it is what tells them apart.
  if (!out.ok()) return typed("Browser", "GetVersion", out.error());
  return out;
}

// Target
// -----------------------------------------------------------------------

Result<target::CreateTargetReply> TargetClient::CreateTarget(
    const Context& ctx, const target::CreateTargetArgs& args) {
  auto r = CallCreateTarget(*conn_, ctx, createTargetParams(args));
  if (!r.ok()) return typed("Target", "CreateTarget", r.error());
  return r;
}

Error TargetClient::ActivateTarget(const Context& ctx,
                                   const target::ActivateTargetArgs& args) {
  // The double braces matter: the JSON library reads a list of pairs that start with a string as
  // an object, here {"targetId":"..."}.
  OrderedJson p = {{"targetId", args.targetId}};
  return typed("Target", "ActivateTarget",
               callNoReply(*conn_, ctx, "Target.activateTarget", &p));
}

Result<target::CloseTargetReply> TargetClient::CloseTarget(
    const Context& ctx, const target::CloseTargetArgs& args) {
  OrderedJson p = {{"targetId", args.targetId}};
  RawJSONWriter w = fromJSON(p);
  Result<Json> r = conn_->Call(ctx, "Target.closeTarget", &w);
  if (!r.ok()) return typed("Target", "CloseTarget", r.error());
  // The browser's "success" is handed on as data. A reply with false is still an ok Result, and
  // the caller has to test the field.
  auto out = decode<target::CloseTargetReply>(
      "Target.closeTarget", *r, [](const Json& o, target::CloseTargetReply& c) {
        get(o, "success", c.success);
      });
  if (!out.ok()) return typed("Target", "CloseTarget", out.error());
  return out;
}

Result<target::AttachToTargetReply> TargetClient::AttachToTarget(
    const Context& ctx, const target::AttachToTargetArgs& args) {
  OrderedJson p = {{"targetId", args.targetId}};
  // `flatten` is sent only if the caller set it. An absent sessionId is no error at this level;
  // Holder::AttachToTarget, which needs one, makes that check.
  if (args.flatten) p["flatten"] = *args.flatten;
  RawJSONWriter w = fromJSON(p);
  Result<Json> r = conn_->Call(ctx, "Target.attachToTarget", &w);
  if (!r.ok()) return typed("Target", "AttachToTarget", r.error());
  auto out = decode<target::AttachToTargetReply>(
      "Target.attachToTarget", *r,
      [](const Json& o, target::AttachToTargetReply& a) {
        get(o, "sessionId", a.sessionId);
      });
  if (!out.ok()) return typed("Target", "AttachToTarget", out.error());
  return out;
}

// Runtime
// ----------------------------------------------------------------------

Error RuntimeClient::Enable(const Context& ctx) {
  return typed("Runtime", "Enable",
               callNoReply(*conn_, ctx, "Runtime.enable", nullptr));
}

Error RuntimeClient::AddBinding(const Context& ctx,
                                const runtime::AddBindingArgs& args) {
  OrderedJson p = {{"name", args.name}};
  return typed("Runtime", "AddBinding",
               callNoReply(*conn_, ctx, "Runtime.addBinding", &p));
}

Result<runtime::EvaluateReply> RuntimeClient::Evaluate(
    const Context& ctx, const runtime::EvaluateArgs& args) {
  OrderedJson p = {{"expression", args.expression}};
  if (args.returnByValue) p["returnByValue"] = *args.returnByValue;
  if (args.awaitPromise) p["awaitPromise"] = *args.awaitPromise;
  RawJSONWriter w = fromJSON(p);
  Result<Json> r = conn_->Call(ctx, "Runtime.evaluate", &w);
  if (!r.ok()) return typed("Runtime", "Evaluate", r.error());
  // The template is instantiated for this reply type and passed as a plain function. It is decode
  // that calls it and catches what it throws.
  auto out = decode<runtime::EvaluateReply>(
      "Runtime.evaluate", *r, decodeEvaluation<runtime::EvaluateReply>);
  if (!out.ok()) return typed("Runtime", "Evaluate", out.error());
  return out;
}

Result<runtime::CallFunctionOnReply> RuntimeClient::CallFunctionOn(
    const Context& ctx, const runtime::CallFunctionOnArgs& args) {
  // The writer reads `args` when the message is written, not here, so `args` has to outlive its
  // use in Call.
  RawJSONWriter w = CallFunctionOnParams(args);
  Result<Json> r = conn_->Call(ctx, "Runtime.callFunctionOn", &w);
  if (!r.ok()) return typed("Runtime", "CallFunctionOn", r.error());
  auto out = decode<runtime::CallFunctionOnReply>(
      "Runtime.callFunctionOn", *r,
      decodeEvaluation<runtime::CallFunctionOnReply>);
  if (!out.ok()) return typed("Runtime", "CallFunctionOn", out.error());
  return out;
}

Error RuntimeClient::ReleaseObject(const Context& ctx,
                                   const runtime::ReleaseObjectArgs& args) {
  OrderedJson p = {{"objectId", args.objectId}};
  return typed("Runtime", "ReleaseObject",
               callNoReply(*conn_, ctx, "Runtime.releaseObject", &p));
}

Result<std::unique_ptr<BindingCalledClient>> RuntimeClient::BindingCalled(
    const Context& ctx) {
  // One string serves both as the subscription key and as the name in decode errors, so the two
  // cannot drift apart. The method only subscribes; enabling the domain and adding the binding are
  // calls of their own.
  const std::string method = "Runtime.bindingCalled";
  auto buf = conn_->Subscribe(method);
  if (!buf.ok()) return typed("Runtime", "BindingCalled", buf.error());
  return std::unique_ptr<BindingCalledClient>(
      std::make_unique<EventSubscription<runtime::BindingCalledReply>>(
          ctx, std::move(*buf), method, decodeBindingCalled));
}

// Inspector ------------------------------------------------------------------

Error InspectorClient::Enable(const Context& ctx) {
  return typed("Inspector", "Enable",
               callNoReply(*conn_, ctx, "Inspector.enable", nullptr));
}

// Fetch
// ------------------------------------------------------------------------

Error FetchClient::Enable(const Context& ctx, const fetch::EnableArgs& args) {
  OrderedJson patterns = OrderedJson::array();
  for (const auto& p : args.patterns) {
    // A single pattern * goes out as {"patterns":[{"urlPattern":"*"}]}. With no patterns the array
    // is still sent, empty.
    patterns.push_back({{"urlPattern", p.urlPattern}});
  }
  OrderedJson p = {{"patterns", std::move(patterns)}};
  return typed("Fetch", "Enable", callNoReply(*conn_, ctx, "Fetch.enable", &p));
}

namespace {

// The parameters of Fetch.fulfillRequest; a raw body is written straight
// into the message.
RawJSONWriter fulfillParams(const fetch::FulfillRequestArgs& args) {
  OrderedJson headers = OrderedJson::array();
  for (const auto& h : args.responseHeaders) {
    headers.push_back({{"name", h.name}, {"value", h.value}});
  }
  OrderedJson p = {{"requestId", args.requestId},
                   {"responseCode", args.responseCode},
                   {"responseHeaders", std::move(headers)}};
  // A raw body takes precedence: when it is set, args.body is not looked at. Without one the body
  // becomes an ordinary JSON string and passes through the library with the other fields.
  if (!args.rawBody) {
    p["body"] = args.body;
    return fromJSON(p);
  }
  // The object has three members at this point, so the text can be reopened and continued with a
  // comma: ..."responseHeaders":[]} becomes ..."responseHeaders":[],"body": and the writer
  // supplies the rest.
  std::string head = p.dump();
  head.pop_back();  // the closing brace, after the body
  head.append(",\"body\":");
  RawJSONWriter w;
  // Computed before `head` is moved away in the next statement; the 1 is for the brace that the
  // writer puts back.
  w.size_hint = head.size() + args.rawBody->size_hint + 1;
  // The body's writer is copied into the closure, so unlike CallFunctionOnParams this does not
  // refer back to `args`. It has to append one complete JSON value, quotes included, because
  // nothing is added around it, and its `write` must be set since it is called untested.
  w.write = [head = std::move(head), body = *args.rawBody](std::string& out) {
    out.append(head);
    body.write(out);
    out.push_back('}');
  };
  return w;
}

}  // namespace

Error FetchClient::FulfillRequest(const Context& ctx,
                                  const fetch::FulfillRequestArgs& args) {
  const RawJSONWriter w = fulfillParams(args);
  Result<Json> r = conn_->Call(ctx, "Fetch.fulfillRequest", &w);
  return typed("Fetch", "FulfillRequest", r.ok() ? Error() : r.error());
}

// The form without a context: the message goes through Post, and no reply is decoded. Its errors
// carry the same "FulfillRequest" phrase as the form that uses Call, so the text does not show
// which of the two was used.
Error FetchClient::PostFulfillRequest(const fetch::FulfillRequestArgs& args) {
  const RawJSONWriter w = fulfillParams(args);
  return typed("Fetch", "FulfillRequest",
               conn_->Post("Fetch.fulfillRequest", &w));
}

// The counterpart for refusing a request, with the same parameters as FailRequest but sent through
// Post. The writer lives until Post returns, and it owns its text.
Error FetchClient::PostFailRequest(const fetch::FailRequestArgs& args) {
  OrderedJson p = {{"requestId", args.requestId},
                   {"errorReason", args.errorReason}};
  const RawJSONWriter w = fromJSON(p);
  return typed("Fetch", "FailRequest", conn_->Post("Fetch.failRequest", &w));
}

Error FetchClient::FailRequest(const Context& ctx,
                               const fetch::FailRequestArgs& args) {
  OrderedJson p = {{"requestId", args.requestId},
                   {"errorReason", args.errorReason}};
  return typed("Fetch", "FailRequest",
               callNoReply(*conn_, ctx, "Fetch.failRequest", &p));
}

Result<std::unique_ptr<RequestPausedClient>> FetchClient::RequestPaused(
    const Context& ctx) {
  const std::string method = "Fetch.requestPaused";
  // Subscribing comes first because the subscription takes over the buffer; if it fails there is
  // nothing to end. As with bindings, turning on the Fetch domain is left to Enable.
  auto buf = conn_->Subscribe(method);
  if (!buf.ok()) return typed("Fetch", "RequestPaused", buf.error());
  return std::unique_ptr<RequestPausedClient>(
      std::make_unique<EventSubscription<fetch::RequestPausedReply>>(
          ctx, std::move(*buf), method, decodeRequestPaused));
}

// Page
// -------------------------------------------------------------------------

Result<page::NavigateReply> PageClient::Navigate(
    const Context& ctx, const page::NavigateArgs& args) {
  OrderedJson p = {{"url", args.url}};
  RawJSONWriter w = fromJSON(p);
  Result<Json> r = conn_->Call(ctx, "Page.navigate", &w);
  if (!r.ok()) return typed("Page", "Navigate", r.error());
  // A navigation that the browser reports as failed in errorText still gives an ok Result, so a
  // caller that needs the page must test that field too.
  auto out = decode<page::NavigateReply>(
      "Page.navigate", *r, [](const Json& o, page::NavigateReply& n) {
        get(o, "frameId", n.frameId);
        get(o, "loaderId", n.loaderId);
        get(o, "errorText", n.errorText);
      });
  if (!out.ok()) return typed("Page", "Navigate", out.error());
  return out;
}

Error HeapProfilerClient::CollectGarbage(const Context& ctx) {
  return typed(
      "HeapProfiler", "CollectGarbage",
      callNoReply(*conn_, ctx, "HeapProfiler.collectGarbage", nullptr));
}

// Holder
// -----------------------------------------------------------------------

Holder::Holder(std::unique_ptr<ProtocolClient> client,
               std::shared_ptr<Conn> conn)
    : Client(std::move(client)), conn(std::move(conn)) {}

Holder::~Holder() = default;

// A Holder may have no connection. Closing one then does nothing and succeeds, which lets callers
// close without checking first.
Error Holder::Close() {
  if (!conn) return {};
  return conn->Close();
}

Error Holder::CloseQuietly() {
  if (!conn) return {};
  return conn->Close(/*quietly=*/true);
}

// Without a connection the error is dropped, and a later Failure() will not show it.
void Holder::FailOn(std::string method, Error err) {
  if (conn) conn->FailOn(std::move(method), std::move(err));
}

// An empty Error here means either that the connection reports no failure or that there is no
// connection at all; the same holds for Closed(). The two methods below that need a connection
// report its absence instead.
Error Holder::Failure() const { return conn ? conn->Failure() : Error(); }

Error Holder::Closed() const { return conn ? conn->Closed() : Error(); }

Result<target::CreateTargetReply> Holder::CreateHiddenTarget(
    const Context& ctx, std::string_view url) {
  if (!conn) return Error::New("brp: holder has no connection");
  createTargetArgsWithHidden args;
  args.url = std::string(url);
  args.background = true;
  args.hidden = true;
  return CallCreateTarget(*conn, ctx, createTargetParams(args));
}

Result<std::shared_ptr<Holder>> Holder::AttachToTarget(
    const Context& ctx, const std::string& target_id) {
  if (!conn) return Error::New("brp: holder has no connection");
  // The second field asks for a flattened session, which OpenSession below then opens over this
  // same connection. The TargetClient is a temporary that is needed for this one call.
  auto r = TargetClient(conn).AttachToTarget(ctx, {target_id, true});
  if (!r.ok()) return r.error();
  // get leaves the string empty when the key is missing or null, so this test catches a reply that
  // decoded well but names no session to open.
  if (r->sessionId.empty()) {
    return typed("Target", "AttachToTarget",
                 DecodeError("Target.attachToTarget", "no sessionId"));
  }
  auto session = Conn::OpenSession(conn, r->sessionId);
  if (!session.ok()) return session.error();
  // The client gets its copy of the session pointer before the next statement moves the original
  // into the Holder; in the other order it would be built on a null pointer.
  auto client = std::make_unique<ProtocolClient>(*session);
  return std::make_shared<Holder>(std::move(client), std::move(*session));
}

std::shared_ptr<Holder> NewPipeHolder(int read_fd, int write_fd,
                                      PipeFormat format) {
  // Works on descriptors that are already open, so there is no dialing, no context and no Result:
  // the caller gets a Holder at once, and the format chosen here is fixed for the transport.
  auto conn =
      std::make_shared<Conn>(NewPipeTransport(read_fd, write_fd, format));
  auto client = std::make_unique<ProtocolClient>(conn);
  return std::make_shared<Holder>(std::move(client), std::move(conn));
}

Result<std::shared_ptr<Holder>> NewHolder(const Context& ctx,
                                          const std::string& addr,
                                          Dialer dialer) {
  // The time limit covers dialing alone, as Conn is not given dial_ctx. The context is cancelled
  // when this function returns, by success or by error, so a stream from the dialer must not
  // depend on it afterwards.
  auto [dial_ctx, cancel_dial] = base::WithTimeout(ctx, kDialTimeout);
  base::Defer release([c = cancel_dial] { c(); });
  std::unique_ptr<Transport> t;
  // A caller's dialer replaces the built-in WebSocket dialing, and its stream is turned into a
  // Transport. Both branches leave `t` set or return with the same phrase, so the code after them
  // need not know which one ran.
  if (dialer) {
    auto s = dialer(dial_ctx, addr);
    if (!s.ok()) return Wrap("dial BRP WebSocket endpoint", s.error());
    t = StreamTransport(std::move(*s));
  } else {
    auto ws = DialWebSocket(dial_ctx, addr, kMaxFrameBytes, /*compress=*/true);
    if (!ws.ok()) return Wrap("dial BRP WebSocket endpoint", ws.error());
    t = std::move(*ws);
  }
  auto conn = std::make_shared<Conn>(std::move(t));
  // `conn` is copied into the client and only then moved into the Holder, so both share one
  // connection.
  auto client = std::make_unique<ProtocolClient>(conn);
  return std::make_shared<Holder>(std::move(client), std::move(conn));
}

}  // namespace brpclient
