// libpq owners: a result, a connection that prepares each named statement
// once, and a pool of connections shared by the server's threads (a PGconn
// serves one thread at a time).
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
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
  // Connects; throws std::runtime_error saying where (password left out) and why.
  explicit Connection(const std::string& url);
  // Runs a statement of the store, preparing it on first use here.
  Result Run(const Query& q, const Params& params = Params());
  // Runs constant SQL, one or more statements, without values (BEGIN,
  // COMMIT, a migration step).
  void Exec(const char* sql);
  bool Broken() const { return PQstatus(conn_.get()) != CONNECTION_OK; }
  // Rolls back an open transaction after a failure, quietly: the first
  // error is the one to report.
  void Abandon();

 private:
  Result Check(PGresult* r);
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn_;
  std::set<std::string> prepared_;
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

  Lease Acquire();

 private:
  void Release(std::unique_ptr<Connection> c);
  std::string url_;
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
