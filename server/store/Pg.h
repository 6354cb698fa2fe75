// libpq owners: a result, a connection that prepares each named statement
// once, and a pool of connections shared by the server's threads (a PGconn
// serves one thread at a time).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo::server::pg {

// A statement of the store: its name on every connection and its SQL, with
// $1, $2 ... for the values. The SQL is a constant; values are only ever
// parameters.
struct Query {
  const char* name;
  const char* sql;
};

// Values of one execution: text, numbers, or bytes sent as binary.
class Params {
 public:
  Params& Text(std::string v);
  Params& Int(int64_t v);
  Params& Real(double v);
  Params& Bytes(std::string v);

  int Count() const { return static_cast<int>(values_.size()); }
  std::vector<const char*> Values() const;
  std::vector<int> Lengths() const;
  const int* Formats() const { return formats_.data(); }

 private:
  std::vector<std::string> values_;
  std::vector<int> formats_;
};

class Result;

using Clock = std::chrono::steady_clock;
// When a wait on the database ends; none: the connection's socket time-out from now.
using Deadline = std::optional<Clock::time_point>;

// A wait on the database that ran out: it did not connect or answer in
// time (stopped, overloaded, its host gone). The server answers 503.
class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A statement the database refused (a key taken twice, a row naming a
// missing one, a value it cannot keep), with the database's own codes for
// what was refused.
class Refused : public std::runtime_error {
 public:
  Refused(const std::string& message, std::string state, std::string constraint)
      : std::runtime_error(message), state_(std::move(state)), constraint_(std::move(constraint)) {}
  const std::string& state() const { return state_; }            // SQLSTATE, "23503"
  const std::string& constraint() const { return constraint_; }  // "" when none is named

 private:
  std::string state_, constraint_;
};

// How a connection is opened: the URL's parameters, with bounds of our own
// where it sets none, so that a database that stops answering costs a
// request seconds, not ever:
//   connect_timeout=5          seconds to connect and be let in
//   options=-c statement_timeout=10000   the database ends a statement after 10 s
//   tcp_user_timeout=10000     ms a sent byte may stay unacknowledged; and
//                              the longest the database may stay silent
//   keepalives=1, keepalives_idle=10, keepalives_interval=2, keepalives_count=3
// A value of 0 in the URL turns that bound off. Throws std::runtime_error
// (password left out) when the URL cannot be read.
class Settings {
 public:
  explicit Settings(const std::string& url);
  // Keywords() and Values() point into this object's own strings.
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  const std::string& url() const { return url_; }
  std::chrono::milliseconds connectTimeout() const { return connect_; }
  std::chrono::milliseconds socketTimeout() const { return socket_; }
  // For PQconnectStartParams, with dbname expanded: null-terminated.
  const char* const* Keywords() const { return keywords_.data(); }
  const char* const* Values() const { return values_.data(); }

 private:
  std::string url_;
  std::chrono::milliseconds connect_{5000}, socket_{10000};
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<const char*> keywords_, values_;
};

// One row of a result, read by column.
class Row {
 public:
  Row(const Result& r, int row) : r_(r), row_(row) {}
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  std::string Bytes(int col) const;
  bool Null(int col) const;

 private:
  const Result& r_;
  int row_;
};

class Result {
 public:
  explicit Result(PGresult* r) : r_(r, PQclear) {}
  int Rows() const { return PQntuples(r_.get()); }
  // Rows an INSERT/UPDATE/DELETE touched.
  int64_t Changed() const;
  bool Null(int row, int col) const { return PQgetisnull(r_.get(), row, col); }
  std::string Text(int row, int col) const;
  int64_t Int(int row, int col) const;
  double Real(int row, int col) const;
  // A bytea column, decoded from its text form.
  std::string Bytes(int row, int col) const;
  Row At(int row) const { return Row(*this, row); }

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> r_;
};

class Connection {
 public:
  // Connects within the connect time-out (and by `until`, when given);
  // throws std::runtime_error saying where (password left out) and why,
  // TimedOut when the time ran out.
  explicit Connection(const std::string& url);
  explicit Connection(const Settings& settings, Deadline until = std::nullopt);
  // Runs a statement of the store, preparing it on first use here.
  Result Run(const Query& q, const Params& params = Params(), Deadline until = std::nullopt);
  // Runs constant SQL, one or more statements, without values (BEGIN,
  // COMMIT, a migration step).
  void Exec(const char* sql, Deadline until = std::nullopt);
  // Ended by the database, or given up after a time-out: not to be used again.
  bool Broken() const { return givenUp_ || PQstatus(conn_.get()) != CONNECTION_OK; }
  // Rolls back an open transaction after a failure, quietly: the first
  // error is the one to report.
  void Abandon();

 private:
  // Sends what libpq holds and collects the results of what was sent, by
  // the deadline; the last result, or the first error thrown.
  Result Await(bool sent, Deadline until);
  // Waits for the socket to be ready for `events`; TimedOut at the deadline.
  short WaitFor(short events, Clock::time_point until, const char* what);
  Clock::time_point DeadlineOf(Deadline until) const;
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn_;
  std::set<std::string> prepared_;
  std::string shown_;                    // the URL without its password
  std::chrono::milliseconds socket_{0};  // 0: no bound
  bool givenUp_ = false;
};

// Connections opened on demand up to a bound; a broken one is dropped when
// it comes back, so that the next request connects afresh.
class Pool {
 public:
  Pool(std::string url, size_t max);

  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> c) : pool_(&pool), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (c_) pool_->Release(std::move(c_));
    }
    Connection* operator->() const { return c_.get(); }
    Connection& operator*() const { return *c_; }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> c_;
  };

  // A free connection, or a new one; TimedOut when none came free (or
  // connected) by the deadline.
  Lease Acquire(Deadline until = std::nullopt);

 private:
  void Release(std::unique_ptr<Connection> c);
  Settings settings_;
  size_t max_;
  size_t open_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::mutex mutex_;
  std::condition_variable freed_;
};

// Runs f(connection) between BEGIN (or another opening, such as a read-only
// one) and COMMIT and returns what it returns, if anything; rolls back when
// it throws.
template <class F>
auto InTransaction(Connection& c, F f, const char* begin = "BEGIN") {
  c.Exec(begin);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      f(c);
      c.Exec("COMMIT");
    } else {
      auto result = f(c);
      c.Exec("COMMIT");
      return result;
    }
  } catch (...) {
    c.Abandon();
    throw;
  }
}

// The URL with any password replaced by "***", fit for logs and messages.
std::string Redacted(const std::string& url);

}  // namespace kelvo::server::pg
