/*
 * Runs SQL on PostgreSQL through libpq's non-blocking calls, so that the waits for the server
 * happen in one poll loop that knows a deadline. A connection is opened from parsed settings, and
 * each statement is then sent and handed to Await, which flushes it, reads the results and turns
 * failures into exceptions. A wait that runs out marks the connection as given up, and the pool
 * reads that mark when a lease ends, to choose between keeping the connection and dropping it.
 * Values travel out through Params, and come back as text that Result converts on reading.
 */
#include "Pg.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "StoreMetrics.h"

namespace kelvo::server::pg {
namespace {

std::string Trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::runtime_error DatabaseError(const std::string& message) {
  return std::runtime_error("database: " + message);
}

// A whole number of the URL's parameter, or `fallback` when it has none.
long long Number(const std::string& text, long long fallback) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll stops at the first character it cannot use, so "10" gives 10, while "10s" leaves `end`
  // on the s and gives the fallback.
  return text.empty() || *end ? fallback : v;
}

// "10", "2.5": to a tenth of a second.
std::string Seconds(std::chrono::milliseconds t) {
  char buf[32];
  // Adding 50 before the division rounds to the nearest tenth: 1998 ms becomes 2048 / 100 = 20,
  // shown as "2", and 2449 ms becomes 24, shown as "2.4".
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>((t.count() + 50) / 100) / 10);
  return buf;
}

}  // namespace

// Parsing here serves to reject a bad URL early and to see which bounds it sets; libpq reads the
// URL again when connecting, as the dbname pair. With connect_timeout=3 in the URL no default pair
// is added and connect_ becomes 3 s.
Settings::Settings(const std::string& url) : url_(url) {
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error);
  if (!parsed) {
    std::string why = error ? Trimmed(error) : "out of memory";
    PQfreemem(error);
    throw std::runtime_error("cannot open the database " + Redacted(url) + ": " + why);
  }
  std::string connect, user, options;
  bool keepalives = false;
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    // libpq lists every option it knows, with a null value for those the URL does not mention.
    if (!o->val) continue;
    std::string key = o->keyword;
    if (key == "connect_timeout") connect = o->val;
    if (key == "tcp_user_timeout") user = o->val;
    if (key == "options") options = o->val;
    // One keepalives setting in the URL is enough to leave out all four defaults below, so the two
    // sets are not mixed.
    if (key.rfind("keepalives", 0) == 0) keepalives = true;
  }
  PQconninfoFree(parsed);
  // Later pairs override earlier ones: our defaults, then the URL, then the
  // options with the statement time-out added unless the URL gives one.
  if (connect.empty()) pairs_.push_back({"connect_timeout", "5"});
  if (user.empty()) pairs_.push_back({"tcp_user_timeout", "10000"});
  if (!keepalives)
    for (auto [k, v] : {std::pair{"keepalives", "1"},
                        {"keepalives_idle", "10"},
                        {"keepalives_interval", "2"},
                        {"keepalives_count", "3"}})
      pairs_.push_back({k, v});
  pairs_.push_back({"dbname", url});
  // This pair comes after dbname and replaces the URL's options whole, so their text has to be
  // repeated in front: "-c search_path=x" becomes "-c search_path=x -c statement_timeout=10000".
  if (options.find("statement_timeout") == std::string::npos)
    pairs_.push_back(
        {"options", options + (options.empty() ? "" : " ") + "-c statement_timeout=10000"});
  // connect_timeout is in seconds and tcp_user_timeout in milliseconds. A negative value is taken
  // as 0, which means no bound.
  connect_ = std::chrono::seconds(std::max(0LL, Number(connect, 5)));
  socket_ = std::chrono::milliseconds(std::max(0LL, Number(user, 10000)));
  // Pointers are taken only once pairs_ is complete: a later push_back could move the strings and
  // leave these dangling.
  for (const auto& [k, v] : pairs_) {
    keywords_.push_back(k.c_str());
    values_.push_back(v.c_str());
  }
  keywords_.push_back(nullptr);
  values_.push_back(nullptr);
}

Params& Params::Text(std::string v) {
  // libpq sends text as a C string: a NUL would cut it short without a word.
  if (v.find('\0') != std::string::npos) throw DatabaseError("a text holds a NUL character");
  values_.push_back(std::move(v));
  formats_.push_back(0);
  return *this;
}

Params& Params::Int(int64_t v) { return Text(std::to_string(v)); }

// 17 significant digits bring a double back unchanged, and the longest such text, 24 characters,
// fits the buffer.
Params& Params::Real(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return Text(buf);
}

// Format 1 marks the value as binary, so its length is sent along and NUL bytes are allowed. The
// binary arrays PgStore builds go through here too.
Params& Params::Bytes(std::string v) {
  values_.push_back(std::move(v));
  formats_.push_back(1);
  return *this;
}

// The pointers lead into this object's strings, so they hold only while the Params lives and no
// value is added.
std::vector<const char*> Params::Values() const {
  std::vector<const char*> v;
  for (const auto& s : values_) v.push_back(s.c_str());
  return v;
}

// libpq heeds these lengths for binary values only; text ends at its NUL.
std::vector<int> Params::Lengths() const {
  std::vector<int> v;
  for (const auto& s : values_) v.push_back(static_cast<int>(s.size()));
  return v;
}

// A Row keeps a reference to its Result, which has to outlive it.
int64_t Row::Int(int col) const { return r_.Int(row_, col); }
double Row::Real(int col) const { return r_.Real(row_, col); }
std::string Row::Text(int col) const { return r_.Text(row_, col); }
std::string Row::Bytes(int col) const { return r_.Bytes(row_, col); }
bool Row::Null(int col) const { return r_.Null(row_, col); }

// For a command that touches no rows libpq gives an empty string, which reads as 0.
int64_t Result::Changed() const { return std::strtoll(PQcmdTuples(r_.get()), nullptr, 10); }

// A NULL column reads as an empty string here, and as 0 in Int and Real; Null() is what tells them
// apart.
std::string Result::Text(int row, int col) const {
  return std::string(PQgetvalue(r_.get(), row, col), PQgetlength(r_.get(), row, col));
}

int64_t Result::Int(int row, int col) const {
  return std::strtoll(PQgetvalue(r_.get(), row, col), nullptr, 10);
}

double Result::Real(int row, int col) const {
  return std::strtod(PQgetvalue(r_.get(), row, col), nullptr);
}

std::string Result::Bytes(int row, int col) const {
  size_t n = 0;
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_.get(), row, col)), &n);
  if (!raw) throw DatabaseError("out of memory decoding bytes");
  std::string bytes(reinterpret_cast<char*>(raw), n);
  PQfreemem(raw);
  return bytes;
}

// The temporary Settings lives until the other constructor returns, which is long enough, as only
// copies of its values are kept.
Connection::Connection(const std::string& url) : Connection(Settings(url)) {}

// libpq's own connect (PQconnectdb) cannot be given a deadline of ours, and
// none for the time a server takes to let us in once connected: so the
// connection is made step by step, each step waited for here.
Connection::Connection(const Settings& settings, Deadline until)
    : conn_(PQconnectStartParams(settings.Keywords(), settings.Values(), 1), PQfinish),
      shown_(Redacted(settings.url())),
      socket_(settings.socketTimeout()) {
  auto fail = [&](const std::string& why) {
    return std::runtime_error("cannot open the database " + shown_ + ": " + why);
  };
  if (!conn_) throw fail("out of memory");
  const auto started = Clock::now();
  auto deadline = Clock::time_point::max();
  if (settings.connectTimeout().count() > 0) deadline = started + settings.connectTimeout();
  // The earlier of the two deadlines wins; a connect time-out of 0 leaves just the caller's, if
  // there is one.
  if (until && *until < deadline) deadline = *until;
  for (auto step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;
       step = PQconnectPoll(conn_.get())) {
    // The status is checked before the first wait as well, since libpq can hand back a connection
    // that has already failed to start.
    if (step == PGRES_POLLING_FAILED || PQstatus(conn_.get()) == CONNECTION_BAD) {
      CountStoreError(StoreBackend::Postgres);
      throw fail(Trimmed(PQerrorMessage(conn_.get())));
    }
    try {
      WaitFor(step == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline,
              "no connection in the time given");
    } catch (const TimedOut&) {
      CountStoreError(StoreBackend::Postgres);
      bool callers = until && *until == deadline;
      throw TimedOut(
          "cannot open the database " + shown_ + ": timeout expired: no answer within " +
          Seconds(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started)) +
          (callers ? " s" : " s (connect_timeout)"));
    }
  }
  // Sending never blocks: a database that stops reading cannot hold a
  // thread in send(); every wait is one of ours, with a deadline.
  if (PQsetnonblocking(conn_.get(), 1) != 0) throw fail(Trimmed(PQerrorMessage(conn_.get())));
  // Every time the store writes or reads is UTC, whatever the server's zone.
  Exec("SET TIME ZONE 'UTC'; SET client_min_messages = warning", until);
}

// Await asks for this anew before each wait. A caller's deadline stays fixed, while the socket
// time-out starts over every time the socket has moved.
Clock::time_point Connection::DeadlineOf(Deadline until) const {
  if (until) return *until;
  return socket_.count() > 0 ? Clock::now() + socket_ : Clock::time_point::max();
}

short Connection::WaitFor(short events, Clock::time_point until, const char* what) {
  for (;;) {
    int wait = -1;
    if (until != Clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as run out.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        // The statement may still be running and its answer could arrive later, in place of the
        // next statement's, so the connection must not be used again.
        givenUp_ = true;
        throw TimedOut(std::string("database: ") + what);
      }
      // Capped at about 12 days to fit poll's int; the loop then works out the rest and waits on,
      // as it does after an interrupting signal.
      wait = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{PQsocket(conn_.get()), events, 0};
    int n = poll(&p, 1, wait);
    // This may be POLLERR or POLLHUP rather than what was asked for; the libpq call that follows
    // finds the failure.
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) {
      givenUp_ = true;
      throw DatabaseError(std::string("cannot wait for the database: ") + std::strerror(errno));
    }
  }
}

Result Connection::Await(bool sent, Deadline until) {
  PGconn* c = conn_.get();
  if (!sent) throw DatabaseError(Trimmed(PQerrorMessage(c)));
  // Without a deadline of the caller's, the socket time-out counts from the
  // last byte that went either way: a large picture on a slow line is sent
  // for as long as it moves.
  const std::string waiting =
      until ? "no answer in the time given" : "no answer within " + Seconds(socket_) + " s";
  try {
    // Reading while sending, as libpq asks: the database may answer early.
    for (int left; (left = PQflush(c)) != 0;) {
      if (left < 0) throw DatabaseError(Trimmed(PQerrorMessage(c)));
      if (WaitFor(POLLIN | POLLOUT, DeadlineOf(until), waiting.c_str()) & POLLIN) PQconsumeInput(c);
    }
    Result last(nullptr);
    std::string error, state, constraint;
    bool cancelled = false;
    // Results are read until libpq returns null, even after an error, because it accepts no new
    // command before that. Exec may send several statements, each with a result of its own.
    for (;;) {
      while (PQisBusy(c)) {
        WaitFor(POLLIN, DeadlineOf(until), waiting.c_str());
        if (!PQconsumeInput(c)) throw DatabaseError(Trimmed(PQerrorMessage(c)));
      }
      PGresult* r = PQgetResult(c);
      if (!r) break;
      auto status = PQresultStatus(r);
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        last = Result(r);
      } else {
        // Only the first error is kept, with its codes.
        if (error.empty()) {
          error = Trimmed(PQresultErrorMessage(r));
          if (error.empty()) error = Trimmed(PQerrorMessage(c));
          // The database's own time-outs (statement_timeout, lock_timeout).
          const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
          const char* name = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
          state = code ? code : "";
          constraint = name ? name : "";
          cancelled = state == "57014" || state == "55P03";
        }
        PQclear(r);
      }
    }
    // Thrown after all results were read, so unlike a time-out from WaitFor this one leaves the
    // connection usable.
    if (cancelled) throw TimedOut("database: " + error);
    if (!error.empty()) throw Refused("database: " + error, state, constraint);
    return last;
  } catch (const TimedOut&) {
    CountStoreError(StoreBackend::Postgres);
    throw;
  } catch (...) {
    CountStoreError(StoreBackend::Postgres);
    // A refused statement leaves the connection open: PgStore::InsertJob sends its job again on
    // the same one.
    if (PQstatus(c) != CONNECTION_OK) givenUp_ = true;
    throw;
  }
}

Result Connection::Run(const Query& q, const Params& params, Deadline until) {
  StatementTimer timer(StoreBackend::Postgres);
  // Prepared statements belong to one connection and are known by name alone, so two queries must
  // not share a name. The name is recorded after the server has accepted it, so a failed
  // preparation is tried again next time.
  if (!prepared_.count(q.name)) {
    Await(PQsendPrepare(conn_.get(), q.name, q.sql, 0, nullptr), until);
    prepared_.insert(q.name);
  }
  auto values = params.Values();
  auto lengths = params.Lengths();
  // The final 0 asks for results as text, the form Result's readers parse.
  return Await(PQsendQueryPrepared(conn_.get(), q.name, params.Count(), values.data(),
                                   lengths.data(), params.Formats(), 0),
               until);
}

void Connection::Exec(const char* sql, Deadline until) {
  StatementTimer timer(StoreBackend::Postgres);
  Await(PQsendQuery(conn_.get(), sql), until);
}

void Connection::Abandon() {
  // A broken connection needs no rollback, as the server undoes its open transaction when the
  // session ends.
  if (Broken() || PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
  try {
    Exec("ROLLBACK");
  } catch (...) {
  }
}

// With a bound of 0 no connection could ever be opened and Acquire would find nothing to give.
Pool::Pool(std::string url, size_t max) : settings_(url), max_(max ? max : 1) {}

Pool::Lease Pool::Acquire(Deadline until) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [&] { return !idle_.empty() || open_ < max_; };
  auto wait = settings_.socketTimeout();
  if (until)
    freed_.wait_until(lock, *until, ready);
  else if (wait.count() > 0)
    freed_.wait_for(lock, wait, ready);
  else
    freed_.wait(lock, ready);
  // Checked again whichever wait ended, so a connection freed just at the deadline is still taken.
  if (!ready())
    throw TimedOut("database: every connection of the pool stayed busy (" + std::to_string(max_) +
                   " open)");
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(c));
  }
  // The place is counted before the lock is let go, so other threads cannot pass the bound while
  // this one connects, which may take seconds.
  ++open_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<Connection>(settings_, until));
  } catch (...) {
    // The place is given back and one waiter woken, who may then try to connect in its turn.
    std::lock_guard<std::mutex> relock(mutex_);
    --open_;
    freed_.notify_one();
    throw;
  }
}

void Pool::Release(std::unique_ptr<Connection> c) {
  // Done before taking the lock, since a rollback waits on the network and would hold up the other
  // threads.
  c->Abandon();
  std::lock_guard<std::mutex> lock(mutex_);
  // Asked after Abandon, whose rollback may itself have broken the connection. Either way a place
  // comes free, so one waiter is woken.
  if (c->Broken())
    --open_;
  else
    idle_.push_back(std::move(c));
  freed_.notify_one();
}

std::string Redacted(const std::string& url) {
  static const std::regex userPassword(R"(^(postgres(ql)?://[^:/@]*:)[^@/]*@)");
  // Covers the key=value form and URL parameters, quoted values included: "host=db password='a b'
  // user=app" becomes "host=db password=*** user=app".
  static const std::regex passwordKey(R"((^|[?&\s])password\s*=\s*('[^']*'|[^&\s]*))");
  std::string s = std::regex_replace(url, userPassword, "$1***@");
  return std::regex_replace(s, passwordKey, "$1password=***");
}

}  // namespace kelvo::server::pg
