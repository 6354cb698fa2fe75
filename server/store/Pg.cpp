#include "Pg.h"

#include <cstdio>
#include <cstdlib>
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

}  // namespace

Params& Params::Text(std::string v) {
  // libpq sends text as a C string: a NUL would cut it short without a word.
  if (v.find('\0') != std::string::npos) throw DatabaseError("a text holds a NUL character");
  values_.push_back(std::move(v));
  formats_.push_back(0);
  return *this;
}

Params& Params::Int(int64_t v) { return Text(std::to_string(v)); }

Params& Params::Real(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return Text(buf);
}

Params& Params::Bytes(std::string v) {
  values_.push_back(std::move(v));
  formats_.push_back(1);
  return *this;
}

std::vector<const char*> Params::Values() const {
  std::vector<const char*> v;
  for (const auto& s : values_) v.push_back(s.c_str());
  return v;
}

std::vector<int> Params::Lengths() const {
  std::vector<int> v;
  for (const auto& s : values_) v.push_back(static_cast<int>(s.size()));
  return v;
}

int64_t Row::Int(int col) const { return r_.Int(row_, col); }
double Row::Real(int col) const { return r_.Real(row_, col); }
std::string Row::Text(int col) const { return r_.Text(row_, col); }
std::string Row::Bytes(int col) const { return r_.Bytes(row_, col); }
bool Row::Null(int col) const { return r_.Null(row_, col); }

int64_t Result::Changed() const { return std::strtoll(PQcmdTuples(r_.get()), nullptr, 10); }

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

Connection::Connection(const std::string& url) : conn_(PQconnectdb(url.c_str()), PQfinish) {
  if (!conn_)
    throw std::runtime_error("cannot open the database " + Redacted(url) + ": out of memory");
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    CountStoreError(StoreBackend::Postgres);
    throw std::runtime_error("cannot open the database " + Redacted(url) + ": " +
                             Trimmed(PQerrorMessage(conn_.get())));
  }
  // Every time the store writes or reads is UTC, whatever the server's zone.
  Exec("SET TIME ZONE 'UTC'; SET client_min_messages = warning");
}

Result Connection::Check(PGresult* r) {
  Result result(r);
  auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    CountStoreError(StoreBackend::Postgres);
    std::string message = r ? Trimmed(PQresultErrorMessage(r)) : "";
    throw DatabaseError(message.empty() ? Trimmed(PQerrorMessage(conn_.get())) : message);
  }
  return result;
}

Result Connection::Run(const Query& q, const Params& params) {
  StatementTimer timer(StoreBackend::Postgres);
  if (!prepared_.count(q.name)) {
    Check(PQprepare(conn_.get(), q.name, q.sql, 0, nullptr));
    prepared_.insert(q.name);
  }
  auto values = params.Values();
  auto lengths = params.Lengths();
  return Check(PQexecPrepared(conn_.get(), q.name, params.Count(), values.data(), lengths.data(),
                              params.Formats(), 0));
}

void Connection::Exec(const char* sql) {
  StatementTimer timer(StoreBackend::Postgres);
  Check(PQexec(conn_.get(), sql));
}

void Connection::Abandon() {
  if (Broken() || PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
  PQclear(PQexec(conn_.get(), "ROLLBACK"));
}

Pool::Pool(std::string url, size_t max) : url_(std::move(url)), max_(max ? max : 1) {}

Pool::Lease Pool::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(c));
  }
  ++open_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<Connection>(url_));
  } catch (...) {
    std::lock_guard<std::mutex> relock(mutex_);
    --open_;
    freed_.notify_one();
    throw;
  }
}

void Pool::Release(std::unique_ptr<Connection> c) {
  c->Abandon();
  std::lock_guard<std::mutex> lock(mutex_);
  if (c->Broken())
    --open_;
  else
    idle_.push_back(std::move(c));
  freed_.notify_one();
}

std::string Redacted(const std::string& url) {
  static const std::regex userPassword(R"(^(postgres(ql)?://[^:/@]*:)[^@/]*@)");
  static const std::regex passwordKey(R"((^|[?&\s])password\s*=\s*('[^']*'|[^&\s]*))");
  std::string s = std::regex_replace(url, userPassword, "$1***@");
  return std::regex_replace(s, passwordKey, "$1password=***");
}

}  // namespace kelvo::server::pg
