// The one mapper context over the stored models, and the thin wrappers
// through which the rest of the program reaches the database.
//
// Errors: the plain wrappers throw the mapper's core::Error (an error
// value in this code base); their Must twins throw core::Panic holding
// that error, which fails only the request that called. Every wrapper runs
// on the caller's connection and thread and holds no lock.
//
// Secret fields (the record facility's secret flag: profiles.api_key,
// ecdsa_keys.d) are sealed with the connection's codec
// (orvane::Conn::SetSecretCodec; the database pool sets it on each of its
// connections). Saving a secret through a connection without a codec fails;
// a sealed value that does not open reads as empty.
//
// Thread safety: all functions may be called from any thread, each thread
// with its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "orvane/orvane.h"

namespace models {

// The process-wide mapper context over the 24 stored models, built on first
// use (once, even when first used from several threads at once) with SQL
// logging on when VESTORIA_SQL_DEBUG was exactly "1" at process start.
// Throws core::Panic when a model cannot be analysed. Lives until exit.
orvane::Context& OrvaneContext();

// The models in their order (the mapper context's list).
const std::vector<const core::record::RecordDesc*>& Models();

// Throws core::Panic(*err) when err is set; does nothing otherwise.
void Must(const std::optional<core::Error>& err);

// Runs `f`, turning a core::Error it throws into a core::Panic.
template <class F>
decltype(auto) MustCall(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const core::Error& e) {
    throw core::Panic(e);
  }
}

// --- wrappers of the mapper's select, save, preload and exec ---

template <class L>
void Select(orvane::Conn& conn, L* results, const orvane::Cond& cond, const orvane::Search& search = {}) {
  OrvaneContext().Select(conn, results, cond, search);
}
template <class L>
void MustSelect(orvane::Conn& conn, L* results, const orvane::Cond& cond, const orvane::Search& search = {}) {
  MustCall([&] { Select(conn, results, cond, search); });
}

// True when a row was found (and copied into *result).
template <class T>
bool SelectOne(orvane::Conn& conn, T* result, const orvane::Cond& cond) {
  return OrvaneContext().SelectOne(conn, result, cond);
}
template <class T>
bool MustSelectOne(orvane::Conn& conn, T* result, const orvane::Cond& cond) {
  return MustCall([&] { return SelectOne(conn, result, cond); });
}

// Saves one record (T* or std::shared_ptr<T>) or a std::vector of them with
// the given associations, in one savepoint.
template <class V, class... P>
void Save(orvane::Conn& conn, V&& value, P&&... params) {
  OrvaneContext().Save(conn, std::forward<V>(value), std::forward<P>(params)...);
}
template <class V, class... P>
void MustSave(orvane::Conn& conn, V&& value, P&&... params) {
  MustCall([&] { Save(conn, std::forward<V>(value), std::forward<P>(params)...); });
}

template <class V, class... A>
void Preload(orvane::Conn& conn, V&& value, A&&... assocs) {
  OrvaneContext().Preload(conn, std::forward<V>(value), std::forward<A>(assocs)...);
}
template <class V, class... A>
void MustPreload(orvane::Conn& conn, V&& value, A&&... assocs) {
  MustCall([&] { Preload(conn, std::forward<V>(value), std::forward<A>(assocs)...); });
}

void Exec(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::ResultFn& fn = nullptr);
void MustExec(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::ResultFn& fn = nullptr);
void Exec(orvane::Conn& conn, const orvane::DeleteStatement& stmt, const orvane::ResultFn& fn = nullptr);
void MustExec(orvane::Conn& conn, const orvane::DeleteStatement& stmt, const orvane::ResultFn& fn = nullptr);

void ExecWithSearch(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::Search& search,
                    const orvane::ResultFn& fn);
void MustExecWithSearch(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::Search& search,
                        const orvane::ResultFn& fn);

// `sql` is program text; values travel as positional arguments.
template <class... A>
void ExecRaw(orvane::Conn& conn, const orvane::RawSql& sql, const orvane::ResultFn& fn, A&&... args) {
  OrvaneContext().ExecRaw(conn, sql, fn, std::forward<A>(args)...);
}
template <class... A>
void MustExecRaw(orvane::Conn& conn, const orvane::RawSql& sql, const orvane::ResultFn& fn, A&&... args) {
  MustCall([&] { ExecRaw(conn, sql, fn, std::forward<A>(args)...); });
}

// Deletes the rows of T's table matching `cond`; the empty condition is
// refused by the mapper.
template <core::record::Described T>
void Delete(orvane::Conn& conn, const orvane::Cond& cond) {
  OrvaneContext().Delete<T>(conn, cond);
}
template <core::record::Described T>
void MustDelete(orvane::Conn& conn, const orvane::Cond& cond) {
  MustCall([&] { Delete<T>(conn, cond); });
}

// Rows of T's table matching `cond`; panics on an error.
template <core::record::Described T>
int64_t MustCount(orvane::Conn& conn, const orvane::Cond& cond) {
  return MustCall([&] { return OrvaneContext().Count<T>(conn, cond); });
}

// A time from the current row's column: NULL, and text that is no RFC 3339
// time, give nullopt. Never fails.
std::optional<core::Time> ColumnTime(const orvane::Stmt& stmt, int column);

}  // namespace models
