// macOS body of the HTTP client: the Foundation URL loading system
// (NSURLConnection), one delegate per request.
//
// Two roads share the delegate. A blocking callback's request runs on the
// calling thread's run loop and is finished when SendHttpRequest returns;
// every other request is handed to a pool of HTTP threads, each running one
// request at a time on its own run loop. (Requests handed from short-lived
// threads into one shared run loop made GNUstep's loader raise "registration
// with registered client" now and then; that request never ended, and the
// threads after it often hung.) The pool grows with the requests in flight,
// up to kMaxHttpThreads; beyond that they wait their turn. The body is passed
// on chunk by chunk as it arrives.
//
// Classic retain/release with autorelease pools: the runtime the layer is
// also built with has neither automatic reference counting nor
// @autoreleasepool blocks.
#import <Foundation/Foundation.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "HttpClient_MacOSX.h"
#include "HttpRequestParts.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Socket.h"
#include "Tessaril/URL/HttpClient.h"

using Tessaril::URL::DownloadCallback;
using Tessaril::URL::DownloadStatus;

namespace System_Http {

DownloadStatus StatusFromConnectionError(ConnectionErrorDomain domain, int64_t code, bool hostResolves) {
  if (!hostResolves) return Tessaril::URL::kDownloadHostNotFound;
  if (domain == kUrlErrorDomain) {
    switch (code) {
      case -1102: return Tessaril::URL::kDownloadForbidden;      // no permission to read
      case -1009:                                                 // not connected to the Internet
      case -1005:                                                 // connection lost
      case -1004: return Tessaril::URL::kDownloadCannotConnect;  // cannot connect to host
      case -1006:                                                 // host name lookup failed
      case -1003: return Tessaril::URL::kDownloadHostNotFound;   // cannot find host
      case -1001: return Tessaril::URL::kDownloadTimedOut;
      default: return Tessaril::URL::kDownloadFailed;
    }
  }
  if (domain == kPosixErrorDomain) {
    switch (code) {
      case ECONNREFUSED:
      case ENETUNREACH:
      case EHOSTUNREACH:
      case ECONNRESET: return Tessaril::URL::kDownloadCannotConnect;
      case ETIMEDOUT: return Tessaril::URL::kDownloadTimedOut;
      case EACCES: return Tessaril::URL::kDownloadForbidden;
      default: return Tessaril::URL::kDownloadFailed;
    }
  }
  return Tessaril::URL::kDownloadFailed;
}

}  // namespace System_Http

namespace {

// How often a request looks at its callback's cancel flag and its time-out.
const NSTimeInterval kPollSeconds = 0.1;

// HTTP threads at most: asynchronous requests beyond that many wait.
const int kMaxHttpThreads = 32;

NSString* ToNSString(const char* text) { return [NSString stringWithUTF8String:text ? text : ""]; }

bool HostResolves(NSURL* url) {
  NSString* host = [url host];
  if (!host || [host length] == 0) return false;
  Tessaril::Socket::Address address;
  return Tessaril::Socket::ResolveFirstAddress([host UTF8String], &address);
}

}  // namespace

// One request: the connection's delegate. It ends the request exactly once
// (Finish) and then lets go of the connection.
@interface TessarilCoreURLConnectionDelegate : NSObject {
 @public
  DownloadCallback* callback;
  BOOL receivedData;
  BOOL done;
  NSURLConnection* connection;
  NSTimer* poll;
  NSURL* url;
  int64_t rangeStart;
  int64_t rangeEnd;
  int64_t expectedLength;  // Content-Length of a 2xx answer; -1 when none came
  int64_t received;
  double lastActivity;     // seconds (NSDate reference) of the last event
  double timeout;          // seconds without an event that end the request
}
- (id)initWithCallback:(DownloadCallback*)target url:(NSURL*)address parts:(const System_Http::RequestParts*)parts;
- (void)startInMode:(NSString*)mode request:(NSURLRequest*)request;
- (void)runToCompletion:(NSURLRequest*)request;
- (void)stop;
- (void)finish:(DownloadStatus)status;
@end

@implementation TessarilCoreURLConnectionDelegate

- (id)initWithCallback:(DownloadCallback*)target url:(NSURL*)address parts:(const System_Http::RequestParts*)parts {
  if ((self = [super init])) {
    callback = target;
    url = [address retain];
    rangeStart = parts->rangeStart;
    rangeEnd = parts->rangeEnd;
    expectedLength = -1;
    timeout = target->GetTimeoutMs() * 0.001;
  }
  return self;
}

- (void)dealloc {
  [url release];
  [super dealloc];
}

- (void)startInMode:(NSString*)mode request:(NSURLRequest*)request {
  lastActivity = [NSDate timeIntervalSinceReferenceDate];
  @try {
    connection = [[NSURLConnection alloc] initWithRequest:request delegate:self startImmediately:NO];
    if (!connection) {
      [self finish:Tessaril::URL::kDownloadFailed];
      return;
    }
    poll = [[NSTimer timerWithTimeInterval:kPollSeconds target:self selector:@selector(poll:) userInfo:nil
                                   repeats:YES] retain];
    [[NSRunLoop currentRunLoop] addTimer:poll forMode:mode];
    // GNUstep starts a connection when it is scheduled (a second start only
    // complains); its streams run in the default mode whatever the mode named.
    [connection scheduleInRunLoop:[NSRunLoop currentRunLoop] forMode:mode];
#if !defined(GNUSTEP)
    [connection start];
#endif
  } @catch (NSException* error) {
    // A request the loader refused to start still ends, with a failure.
    std::fprintf(stderr, "ERROR: HTTP request not started: %s\n", [[error reason] UTF8String]);
    [self finish:Tessaril::URL::kDownloadFailed];
  }
}

// Runs the request on the current thread's run loop until it has ended.
- (void)runToCompletion:(NSURLRequest*)request {
  [self startInMode:NSDefaultRunLoopMode request:request];
  while (!done) {
    NSAutoreleasePool* inner = [[NSAutoreleasePool alloc] init];
    @try {
      [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode
                               beforeDate:[NSDate dateWithTimeIntervalSinceNow:kPollSeconds]];
    } @catch (NSException* error) {
      std::fprintf(stderr, "ERROR: HTTP request broken off: %s\n", [[error reason] UTF8String]);
      [self finish:Tessaril::URL::kDownloadFailed];
    }
    [inner release];
  }
}

// Stops the connection and the timer; the request has ended.
- (void)stop {
  done = YES;
  [poll invalidate];
  [poll release];
  poll = nil;
  [connection cancel];
  [connection release];
  connection = nil;
}

// Ends the request once. The callback may be gone after OnComplete.
- (void)finish:(DownloadStatus)status {
  if (done) return;
  DownloadCallback* target = callback;
  callback = nullptr;
  [self stop];
  target->OnComplete(status);
}

- (void)poll:(NSTimer*)timer {
  (void)timer;
  if (done) return;
  if (callback->IsCancelled()) {
    [self finish:Tessaril::URL::kDownloadCancelled];
  } else if (timeout > 0 && [NSDate timeIntervalSinceReferenceDate] - lastActivity > timeout) {
    [self finish:Tessaril::URL::kDownloadTimedOut];
  }
}

- (NSURLRequest*)connection:(NSURLConnection*)source
            willSendRequest:(NSURLRequest*)request
           redirectResponse:(NSURLResponse*)response {
  (void)source;
  if (response && receivedData) std::fputs("ERROR: URL redirected after some data was received!\n", stderr);
  return request;
}

- (void)connection:(NSURLConnection*)source didReceiveResponse:(NSURLResponse*)response {
  (void)source;
  if (done) return;
  lastActivity = [NSDate timeIntervalSinceReferenceDate];
  // A redirect's answer that carried bytes before the final one starts again.
  received = 0;
  if (!Tessaril::URL::CheckResponse(response, callback, rangeStart, rangeEnd, &expectedLength)) {
    callback = nullptr;  // CheckResponse has completed it
    [self stop];
  } else if (expectedLength == 0 || !callback->WantsBody()) {
    // Nothing more is wanted or will come (GNUstep would wait for the close
    // of a kept-alive connection).
    [self finish:Tessaril::URL::kDownloadOk];
  }
}

- (void)connection:(NSURLConnection*)source didReceiveData:(NSData*)data {
  (void)source;
  if (done) return;
  lastActivity = [NSDate timeIntervalSinceReferenceDate];
  receivedData = YES;
  const char* bytes = static_cast<const char*>([data bytes]);
  NSUInteger left = [data length];
  // OnData takes a signed 32-bit count: very large blocks go in pieces.
  while (left > 0) {
    const int32_t count = left > 0x40000000u ? 0x40000000 : int32_t(left);
    received += count;
    if (!callback->OnData(bytes, count)) {
      [self finish:Tessaril::URL::kDownloadRefused];
      return;
    }
    bytes += count;
    left -= NSUInteger(count);
  }
  if (callback->IsCancelled()) [self finish:Tessaril::URL::kDownloadCancelled];
}

- (void)connection:(NSURLConnection*)source didFailWithError:(NSError*)error {
  (void)source;
  if (done) return;
  System_Http::ConnectionErrorDomain domain = System_Http::kOtherErrorDomain;
  if ([[error domain] isEqualToString:NSURLErrorDomain]) domain = System_Http::kUrlErrorDomain;
  if ([[error domain] isEqualToString:NSPOSIXErrorDomain]) domain = System_Http::kPosixErrorDomain;
  // GNUstep's loader fails a 3xx answer without a Location (a 304 above all)
  // before its delegate sees the response, with this text as the domain.
  if ([[error domain] isEqualToString:@"Invalid redirect request"]) {
    callback->OnStatusCode(304);
    [self finish:Tessaril::URL::kDownloadNotModified];
    return;
  }
  [self finish:System_Http::StatusFromConnectionError(domain, [error code], HostResolves(url))];
}

- (void)connectionDidFinishLoading:(NSURLConnection*)source {
  (void)source;
  if (done) return;
  // A body that ended before its announced length is not a success.
  const bool shortBody = expectedLength > 0 && received != expectedLength && callback->WantsBody();
  [self finish:shortBody ? Tessaril::URL::kDownloadShortBody : Tessaril::URL::kDownloadOk];
}

- (NSCachedURLResponse*)connection:(NSURLConnection*)source willCacheResponse:(NSCachedURLResponse*)response {
  (void)source;
  (void)response;
  return nil;
}

@end

// The body of an HTTP thread: it runs the queued requests one at a time.
@interface TessarilCore_DownloadURLObject : NSObject
- (void)run:(id)argument;
@end

// A cache that keeps nothing; the requests ask for no caching by themselves,
// so nothing installs it.
@interface TessarilCore_URLCache : NSURLCache
@end

@implementation TessarilCore_URLCache
- (id)init {
  NSString* folder = [NSHomeDirectory() stringByAppendingPathComponent:@"Library/Caches"];
  NSString* identifier = [[NSBundle mainBundle] bundleIdentifier];
  if (identifier) folder = [folder stringByAppendingPathComponent:identifier];
  return [super initWithMemoryCapacity:0 diskCapacity:0 diskPath:folder];
}
- (void)storeCachedResponse:(NSCachedURLResponse*)response forRequest:(NSURLRequest*)request {
  (void)response;
  (void)request;
}
@end

namespace {

// The asynchronous requests not yet taken by an HTTP thread. Never
// destroyed: the threads outlive the end of main.
struct RequestQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::pair<TessarilCoreURLConnectionDelegate*, NSURLRequest*>> requests;
  int idleThreads = 0;
  int threads = 0;
};

RequestQueue& Queue() {
  static RequestQueue* queue = new RequestQueue();
  return *queue;
}

// Queues an asynchronous request (taking over the delegate and the request)
// and starts an HTTP thread when none is free for it.
void QueueRequest(TessarilCoreURLConnectionDelegate* delegate, NSURLRequest* request) {
  RequestQueue& queue = Queue();
  bool startThread = false;
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.requests.emplace_back(delegate, [request retain]);
    startThread = int(queue.requests.size()) > queue.idleThreads && queue.threads < kMaxHttpThreads;
    if (startThread) ++queue.threads;
  }
  queue.ready.notify_one();
  if (startThread) {
    TessarilCore_DownloadURLObject* body = [[[TessarilCore_DownloadURLObject alloc] init] autorelease];
    NSThread* thread = [[NSThread alloc] initWithTarget:body selector:@selector(run:) object:nil];
    [thread start];
    [thread release];
  }
}

Tessaril::Lock::OnceFlag gClassesOnce;

// The classes a request touches, Foundation's private ones included (a name
// this version lacks is skipped).
const char* const kRequestClasses[] = {
    "NSRunLoop", "GSRunLoopCtxt", "GSRunLoopWatcher", "GSRunLoopPerformer", "GSRunLoopThreadInfo", "NSThread",
    "NSTimer", "NSDate", "NSURL", "NSURLRequest", "NSMutableURLRequest", "NSURLConnection",
    "_NSURLConnectionDataCollector", "NSURLProtocol", "NSURLProtocolPlaceholder", "_NSHTTPURLProtocol",
    "_NSHTTPSURLProtocol", "GSSocketStreamPair", "NSURLResponse", "NSHTTPURLResponse", "NSCachedURLResponse",
    "NSURLCache", "NSHTTPCookie", "NSHTTPCookieStorage", "NSURLCredentialStorage", "NSURLCredential",
    "NSURLAuthenticationChallenge", "NSURLProtectionSpace", "GSHTTPAuthentication", "NSHost", "NSStream",
    "NSInputStream", "NSOutputStream", "GSStream", "GSInputStream", "GSOutputStream", "GSSocketStream",
    "GSSocketInputStream", "GSSocketOutputStream", "GSInetInputStream", "GSInet6InputStream", "GSInetOutputStream",
    "GSInet6OutputStream", "GSStreamHandler", "GSTLSHandler", "GSMimeParser", "GSMimeDocument", "GSMimeHeader",
    "GSMimeCodingContext", "GSMimeChunkedDecoderContext", "NSData", "NSMutableData", "NSError", "NSCalendarDate",
    "NSTimeZone", "NSMutableDictionary", "NSMutableArray", "NSNotificationCenter", "NSLock", "NSRecursiveLock",
    "NSCondition", "NSConditionLock", "NSUserDefaults", "NSProcessInfo", "NSBundle"};

// This runtime runs +initialize under its one global lock, while some of
// Foundation's +initialize methods take locks that other threads hold while
// they message a class not yet initialised: the first requests made on
// several threads at once deadlock. Initialising the classes up front, on
// one thread, takes that race away.
void InitialiseRequestClasses(uintptr_t) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  for (const char* name : kRequestClasses) {
    Class type = NSClassFromString([NSString stringWithUTF8String:name]);
    if (type) (void)[type class];
  }
  (void)[TessarilCoreURLConnectionDelegate class];
  (void)[TessarilCore_DownloadURLObject class];
  [pool release];
}

// Registers a thread that Foundation did not start for the time of a call.
class ForeignThreadScope {
 public:
  ForeignThreadScope() {
#if defined(GNUSTEP)
    registered_ = GSRegisterCurrentThread();
#endif
  }
  ~ForeignThreadScope() {
#if defined(GNUSTEP)
    if (registered_) GSUnregisterCurrentThread();
#endif
  }
  ForeignThreadScope(const ForeignThreadScope&) = delete;
  ForeignThreadScope& operator=(const ForeignThreadScope&) = delete;

 private:
  bool registered_ = false;
};

NSMutableURLRequest* BuildRequest(NSURL* url, DownloadCallback* callback, const System_Http::RequestParts& parts) {
  NSMutableURLRequest* request = [NSMutableURLRequest requestWithURL:url
                                                         cachePolicy:NSURLRequestReloadIgnoringLocalCacheData
                                                     timeoutInterval:callback->GetTimeoutMs() * 0.001];
  const char* verb = callback->GetVerb();
  if (verb) [request setHTTPMethod:ToNSString(verb)];
  if (parts.postData && verb &&
      (!std::strcmp(verb, "POST") || !std::strcmp(verb, "PUT") || !std::strcmp(verb, "DELETE"))) {
    [request setHTTPBody:[NSData dataWithBytes:parts.postData length:parts.postLength]];
  }
  for (const System_Http::Header& header : parts.headers) {
    [request setValue:ToNSString(header.second.c_str()) forHTTPHeaderField:ToNSString(header.first.c_str())];
  }
  const char* cookieName = nullptr;
  const char* cookieData = nullptr;
  callback->GetCookie(&cookieName, &cookieData);
  if (cookieName && *cookieName && cookieData && !std::strpbrk(cookieName, "\r\n") &&
      !std::strpbrk(cookieData, "\r\n")) {
    [request setValue:[NSString stringWithFormat:@"%s=%s", cookieName, cookieData] forHTTPHeaderField:@"Cookie"];
  }
  if (callback->NoCookies()) [request setHTTPShouldHandleCookies:NO];
  const char* agent = callback->GetUserAgent();
  if (agent && !std::strpbrk(agent, "\r\n")) [request setValue:ToNSString(agent) forHTTPHeaderField:@"User-Agent"];
  return request;
}

}  // namespace

@implementation TessarilCore_DownloadURLObject
- (void)run:(id)argument {
  (void)argument;
  RequestQueue& queue = Queue();
  for (;;) {
    std::pair<TessarilCoreURLConnectionDelegate*, NSURLRequest*> next;
    {
      std::unique_lock<std::mutex> hold(queue.lock);
      ++queue.idleThreads;
      queue.ready.wait(hold, [&queue] { return !queue.requests.empty(); });
      --queue.idleThreads;
      next = queue.requests.front();
      queue.requests.pop_front();
    }
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    [next.first runToCompletion:next.second];
    [next.first release];
    [next.second release];
    [pool release];
  }
}
@end

namespace Tessaril {
namespace URL {

bool CheckResponse(NSURLResponse* response, DownloadCallback* callback, int64_t rangeStart, int64_t rangeEnd,
                   int64_t* contentLength) {
  *contentLength = -1;
  if (![response isKindOfClass:[NSHTTPURLResponse class]]) {
    callback->OnStatusCode(0);
    callback->OnComplete(kDownloadFailed);
    return false;
  }
  NSHTTPURLResponse* http = static_cast<NSHTTPURLResponse*>(response);
  const int32_t code = int32_t([http statusCode]);
  callback->OnStatusCode(code);
  if (code < 200 || code > 299) {
    callback->OnComplete(StatusFromHttpCode(code));
    return false;
  }
  const char* lastModified = nullptr;
  const char* length = nullptr;
  const char* contentRange = nullptr;
  NSDictionary* fields = [http allHeaderFields];
  NSEnumerator* names = [fields keyEnumerator];
  while (NSString* name = [names nextObject]) {
    const char* value = [[[fields objectForKey:name] description] UTF8String];
    if ([name caseInsensitiveCompare:@"Last-Modified"] == NSOrderedSame) lastModified = value;
    if ([name caseInsensitiveCompare:@"Content-Length"] == NSOrderedSame) length = value;
    if ([name caseInsensitiveCompare:@"Content-Range"] == NSOrderedSame) contentRange = value;
  }
  // Bytes that are not the asked range are refused before any is delivered.
  if (!System_Http::RangeAnswerMatches(rangeStart, rangeEnd, code, contentRange)) {
    callback->OnComplete(kDownloadFailed);
    return false;
  }
  callback->OnResponseStarted();
  if (lastModified) callback->OnLastModified(lastModified);
  int64_t value = 0;
  if (length && System_Http::ParseLength(length, &value)) {
    *contentLength = value;
    callback->OnContentLength(value);
  }
  return true;
}

bool SendHttpRequest(const char* url, DownloadCallback* callback) {
  if (!url || !*url || !callback) return false;
  ForeignThreadScope foreign;
  Lock::CallOnce(InitialiseRequestClasses, &gClassesOnce, 0);
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  bool sent = false;
  NSURL* address = [NSURL URLWithString:ToNSString(EscapeUrl(url).c_str())];
  System_Http::RequestParts parts;
  NSString* scheme = [[address scheme] lowercaseString];
  if (address && [[address host] length] > 0 && ([scheme isEqualToString:@"http"] || [scheme isEqualToString:@"https"]) &&
      System_Http::CollectRequestParts(callback, false, &parts)) {
    NSMutableURLRequest* request = BuildRequest(address, callback, parts);
    TessarilCoreURLConnectionDelegate* delegate =
        [[TessarilCoreURLConnectionDelegate alloc] initWithCallback:callback url:address parts:&parts];
    sent = true;
    if (callback->IsBlocking()) {
      [delegate runToCompletion:request];
      [delegate release];
      callback->WaitForCompletion();
    } else {
      QueueRequest(delegate, request);
    }
  }
  [pool release];
  return sent;
}

}  // namespace URL
}  // namespace Tessaril
