// Asynchronous HTTPS POSTs on one libcurl multi handle.
//
// AsyncHttpRequest is one POST: the poster creates it with `new` and calls
// Post, which checks and copies what to send and hands the request to an
// AsyncHttpRequestManage. The manager owns it from then on: it queues it in
// FIFO order, admits it to libcurl when fewer than
// AsyncHttpOptions::maxTransfers transfers are inside libcurl and its host
// has room (see maxTransfers; the easy handle is made then, so a queued
// request costs only its copied text),
// drives the transfer on the HTTP manager thread (IotAsyncManager's),
// delivers exactly one callback and deletes it.
//
// Every connection verifies its server against one trust store that Init()
// builds from the options (caPem, caFile or the system's store) and that all
// transfers share, so the certificates are parsed once per Init(), not once
// per connection. The TLS connection to an "https://" proxy named in the
// options is the exception: libcurl verifies it against the proxy's own
// certificates (proxyCaPem, proxyCaFile or its default bundle).
//
// Threads of AsyncHttpRequestManage:
//  - Any thread may post (AddRequest), cancel (RemoveRequests), schedule and
//    cancel tasks. These calls never wait for the HTTP manager thread or
//    for a callback, except as RemoveRequests says.
//  - The HTTP manager thread (IotAsyncManager's) calls HeartBeat() and
//    WaitForActivity() in a loop; it is the only thread that touches
//    libcurl's handles between Init() and CleanUp(). Every callback, record
//    and task runs on it with no lock of the manager held, so any of them
//    may post, cancel and schedule.
//
// This header needs none of libcurl's: the manager's and the requests' state
// live in types that only the implementation defines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../support/Export.h"
#include "AsyncHttpTypes.h"

// Transport settings the host may change. Requests take the time limits and
// the response limit current when they are posted; caFile, caPem and
// maxHostConnections apply from the next Init(); maxTransfers from the next
// step of the HTTP manager thread. Values of zero or below fall back to the
// defaults shown.
struct AsyncHttpOptions {
  // Certificates that server certificates are verified against. Empty: the
  // system's trust store. caPem (PEM text in memory) takes precedence over
  // caFile (a PEM bundle file) when both are set. Verification of the peer
  // and of the host name cannot be switched off. Read once by Init(); a file
  // or text without a usable certificate fails each transfer with curl
  // error 77.
  std::string caFile;
  std::string caPem;

  // Told of every finished transfer (see IAsyncHttpTransferObserver); null:
  // nobody, and the transport then asks libcurl for none of the record's
  // figures. Like the time limits, a request takes the observer current when
  // it is posted and keeps it alive until its record is delivered.
  std::shared_ptr<IAsyncHttpTransferObserver> transferObserver;

  // Both limits count from when the transfer enters libcurl, not from Post.
  long connectTimeoutMs = 8000;        // connecting may take at most this long
  long totalTimeoutMs = 20000;         // the whole transfer may take at most this long
  size_t maxResponseBytes = 4u << 20;  // headers + body; beyond it the transfer fails (curl error 23)
  // Connections to one host at once; more transfers queue. Enough for 32
  // lookups at once over HTTP/1.1 to cost one round trip, not four; still a
  // modest share of a gateway that many devices use.
  long maxHostConnections = 32;
  // Transfers inside libcurl at once; later requests wait in the manager's
  // FIFO queue. libcurl's own bookkeeping grows with every transfer it
  // holds, so a burst of thousands is far cheaper queued here. A host known
  // to serve one transfer per connection (HTTP/1.x) gets no more than
  // maxHostConnections of them; one that multiplexes (HTTP/2) up to this
  // many, so a burst of hundreds goes out in one round trip.
  long maxTransfers = 256;

  // Which addresses of a host name are tried (CURLOPT_IPRESOLVE): any (both
  // families, IPv6 first where the system prefers it), IPv4 only or IPv6
  // only. Taken by each request when it is posted.
  enum class IpFamily { kAny, kIPv4, kIPv6 };
  IpFamily ipFamily = IpFamily::kAny;
  // With both families: how long a connection attempt to the first family
  // has before the other one is tried in parallel (libcurl's "happy
  // eyeballs" delay). 0: libcurl's default (200 ms). A host on a network
  // whose IPv6 path is broken pays this on every new connection; lower it,
  // or choose kIPv4. Taken by each request when it is posted.
  long happyEyeballsTimeoutMs = 0;

  // The proxy settings below are taken by each request when it is posted.
  //
  // The proxy every transfer goes through:
  //  - not set (the default): libcurl decides. It honours the environment
  //    variables https_proxy (or HTTPS_PROXY) for https:// requests,
  //    http_proxy for http:// ones, ALL_PROXY / all_proxy for both, and
  //    NO_PROXY / no_proxy. This library itself reads no environment.
  //  - "" (empty): no proxy, whatever the environment says.
  //  - a URL: that proxy. Only "http://", "https://" and "socks5h://"
  //    proxies are taken (the scheme in any letter case), each with a host.
  //    Any other value (another scheme, no scheme, a control character or a
  //    blank) is refused: SetHttpOptions logs it, and every request posted
  //    with it fails with curl error 1 (CURLE_UNSUPPORTED_PROTOCOL) before a
  //    connection is made, so nothing goes out directly instead.
  // An https:// request is tunnelled with CONNECT (socks5h: the proxy
  // resolves the name), so TLS runs end to end and the gateway is verified
  // against caPem / caFile exactly as without a proxy. An "https://" proxy
  // set here is verified as well, against proxyCaPem / proxyCaFile; one
  // that libcurl takes from the environment is verified against the
  // gateway's certificates (caPem / caFile / the system's). User-info in the
  // URL ("http://user:password@host:port") works, but proxyUser and
  // proxyPassword are preferred; either way logs and failure texts show
  // the URL without it.
  std::optional<std::string> proxy;
  // Hosts reached without the proxy (CURLOPT_NOPROXY): names, domains or
  // addresses, separated by commas; "*" for all. Empty: libcurl's default
  // (NO_PROXY / no_proxy when set).
  std::string noProxy;
  // Credentials for a proxy that asks for Basic authentication (407). Sent
  // only when proxyUser is not empty. Over an "http://" proxy they cross
  // the network unencrypted. Never logged.
  std::string proxyUser;
  std::string proxyPassword;
  // Certificates an "https://" proxy is verified against, as caPem and
  // caFile are for the gateway (proxyCaPem takes precedence). Empty: the
  // system's trust store. Verification of the proxy cannot be switched off.
  std::string proxyCaFile;
  std::string proxyCaPem;
};

// True when `url` is a proxy AsyncHttpOptions::proxy takes: "http://",
// "https://" or "socks5h://" (any letter case) followed by a host, and no
// control character or blank. Pure; any thread.
IOTCLOUD_API bool IsSupportedProxyUrl(const std::string& url);

// `url` as it may be logged or shown: any user-info ("user:password@")
// before the host is left out. Pure; any thread.
IOTCLOUD_API std::string ProxyUrlForLog(const std::string& url);

class AsyncHttpRequestManage;
namespace iotcloud {
namespace http {
struct PostedRequest;  // a request's state; defined by the implementation
class MultiLoop;       // the manager's implementation
}  // namespace http
}  // namespace iotcloud

// One asynchronous HTTP POST. Not copyable.
//
// Ownership: create with `new`. When Post returns 0 the request belongs to the
// manager, which deletes it after its callback (or when it is cancelled); the
// poster must not touch it again. When Post returns -1 the request was not
// handed over: the poster still owns it and must delete it; no callback will
// come.
class IOTCLOUD_API AsyncHttpRequest {
 public:
  // `manage` and `callback` are borrowed; `callback` may be null (the
  // transfer then completes silently). `port` is ignored (kept for callers
  // that pass one).
  AsyncHttpRequest(_AsyncHttpReqType type, AsyncHttpRequestManage* manage, IAsyncHttpReqCallback* callback, long port);
  ~AsyncHttpRequest();
  AsyncHttpRequest(const AsyncHttpRequest&) = delete;
  AsyncHttpRequest& operator=(const AsyncHttpRequest&) = delete;

  // Posts `body` to "https://" (protocol 0, else "http://") + host + path,
  // with one header line "key: value" per map entry in the map's key order.
  // The record, the headers and the body are copied; none need outlive the
  // call. Any thread.
  //
  // Returns 0 when the request was handed over (exactly one callback will
  // follow), -1 when it was not: the manager is not initialised, the header
  // list cannot be built, or a header key or value holds CR, LF or NUL. On -1
  // the caller keeps ownership (see above). An easy handle that cannot be
  // made or set up when the request is admitted fails it through OnFailure
  // (curl error 2, or the code of the refused option).
  int Post(IotRequest* request, std::map<std::string, std::string>& headers, const std::string& body);

  // Like Post, but a HEAD request without headers or body: it opens (or
  // reuses) a verified connection to the host, which then stays in the
  // manager's connection pool for later POSTs. Same ownership and callback
  // rules as Post.
  int Connect(IotRequest* request);

  // Ends the transfer by `deadline` at the latest, however long it waited in
  // the manager's queue: when admitted, its time limits are cut to what
  // remains, and a request admitted after the deadline (or less than 5 ms
  // before it) fails at once with curl error 28 (CURLE_OPERATION_TIMEDOUT).
  // Call before Post; the default is none (only the options' limits apply).
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  // The same with the deadline `budget` after the request enters libcurl:
  // time in the manager's queue does not count. Replaces a SetDeadline.
  void SetDeadlineAfterAdmission(std::chrono::milliseconds budget);

  // Releases the easy handle and its header list; harmless when repeated.
  // Returns 0. Not for a request that is handed over.
  int Clean();

  // False when `text` holds CR, LF or NUL: as a header key or value it would
  // start another header line (or end the header block) or cut the line
  // short, so Post refuses it.
  static bool IsSafeHeaderText(const std::string& text);

  // Copies every field of `from` into `to`. Returns 0.
  static int CopyIotReq(const IotRequest* from, IotRequest* to);

  // Turns the end of the transfer into one callback: OnFailure for a non-zero
  // libcurl result code, OnResponse otherwise; then the transfer observer's
  // record. An exception thrown by either is logged and goes no further.
  // Called once, by the manager. Returns 0.
  int OnComplete(int curlCode);

 private:
  friend class iotcloud::http::MultiLoop;
  int Submit(IotRequest* request, const std::map<std::string, std::string>& headers, const std::string& body,
             bool head);

  std::unique_ptr<iotcloud::http::PostedRequest> state_;
};

// Drives every posted request on one multi handle, on the HTTP manager
// thread. See the thread contract at the top of this file.
class IOTCLOUD_API AsyncHttpRequestManage {
 public:
  AsyncHttpRequestManage();
  // Cleans up (failing every request still held, see CleanUp) when the
  // manager is still initialised.
  virtual ~AsyncHttpRequestManage();
  AsyncHttpRequestManage(const AsyncHttpRequestManage&) = delete;
  AsyncHttpRequestManage& operator=(const AsyncHttpRequestManage&) = delete;

  // Sets up libcurl (reference-counted), a fresh multi handle and the trust
  // store (parsing caPem, caFile or the system's bundle once; when that
  // fails, every transfer fails with curl error 77 until the next Init).
  // Returns 0, also when already initialised (nothing changes then), or -1
  // when libcurl or the multi handle cannot be set up. Must not overlap
  // HeartBeat() or WaitForActivity().
  int Init();

  // Fails every request still held (in libcurl, then queued) with OnFailure
  // "curl error 42" (CURLE_ABORTED_BY_CALLBACK) on the calling thread, one at
  // a time, deletes them and their easy handles, calls every task still
  // scheduled with false (see ScheduleTask), releases the multi handle and
  // libcurl. Requests posted and tasks scheduled from then on are refused.
  // Returns 0; -1 (refused, logged) from inside a callback of a step. Must
  // not overlap HeartBeat() or WaitForActivity() on another thread.
  int CleanUp();

  // Takes over `request` (prepared by AsyncHttpRequest::Post) under `id`,
  // queues it and wakes the HTTP manager thread. Returns 0, or -1 when the
  // manager is not initialised or the request was not prepared by Post; on
  // -1 the caller keeps the request. Any thread.
  int AddRequest(std::string id, AsyncHttpRequest* request);

  // Cancels every request held under one of `ids`, queued or in libcurl,
  // without a callback: once this returns, none of them will call its
  // callback. It never waits for the HTTP manager thread or for another
  // request's callback; only when the callback of a request it names has
  // already begun on another thread does it wait for that callback to
  // return (so a callback must not wait for a thread cancelling its own
  // request). From inside a callback, cancelling the request being
  // completed does nothing. Ids not held are skipped. Returns 0. Any thread.
  int RemoveRequests(std::vector<std::string> ids);

  // One step of the HTTP manager thread: runs the tasks that are due (see
  // ScheduleTask), admits queued requests to libcurl (oldest first, as
  // AsyncHttpOptions::maxTransfers says), lets every transfer progress, then delivers
  // every finished transfer (its callback and record, no lock held) and
  // deletes the request. Returns 0; -1 when libcurl reported a failure of
  // the multi handle (logged; the next call tries again); 0 at once when not
  // initialised or when called from inside a callback. HTTP manager thread
  // only.
  int HeartBeat();

  // Waits for socket activity, a libcurl timer, a wake-up, the next task's
  // due time or the time-out: at most kBusyWaitMs while transfers are in
  // flight, otherwise up to kIdleWaitMs. libcurl's sockets and timers end
  // the wait whenever a transfer needs a step, so the bound only caps a
  // timer libcurl would not have named; each extra return is a wake-up and
  // a step for nothing. Returns 0, or -1 when not initialised or the wait
  // failed (logged). HTTP manager thread only.
  int WaitForActivity();

  // Makes a current or the next WaitForActivity() return at once. Any thread.
  void Wakeup();

  // A task for the HTTP manager thread: `task(true)` runs in the first step
  // at or after `due` (WaitForActivity wakes for it), on that thread, where
  // it may post, cancel and schedule like a completion callback. Tasks still
  // scheduled when CleanUp() runs are called with false instead, on the
  // thread calling CleanUp, after the failures of the requests. So each task
  // is called exactly once unless CancelTask removes it first. A task that
  // throws is logged and dropped. Returns the task's id (never 0), or 0 when
  // the manager is not initialised (the task is then dropped without a
  // call). Any thread.
  using Task = std::function<void(bool run)>;
  uint64_t ScheduleTask(std::chrono::steady_clock::time_point due, Task task);
  // Removes a scheduled task without calling it. False when it is not held
  // (it ran, is running, or was never scheduled). Never waits. Any thread.
  bool CancelTask(uint64_t id);

  // Transport settings for requests posted from now on (see AsyncHttpOptions
  // for those that wait for the next Init). Any thread.
  void SetHttpOptions(const AsyncHttpOptions& options);
  AsyncHttpOptions GetHttpOptions() const;
  std::shared_ptr<const AsyncHttpOptions> HttpOptions() const;

  bool IsInited() const;

  // Returns of WaitForActivity() since construction, for measuring how
  // often the HTTP manager thread wakes. Any thread.
  uint64_t WakeupCount() const;

  static constexpr long kBusyWaitMs = 1000;
  static constexpr long kIdleWaitMs = 10000;
  // How long the HTTP manager thread pauses after a failed wait before it
  // steps again: short, as it is not woken from it.
  static constexpr long kFailedWaitPauseMs = 20;

 private:
  std::unique_ptr<iotcloud::http::MultiLoop> impl_;
};
