#pragma once
// The tables the REST interface exposes and the column types it converts between JSON and SQL.
#include <string>
#include <vector>

#include "db.hpp"

namespace devserver {

enum class ColType { Text, Int, Bool, Json, Time };

struct Column {
    std::string name;
    ColType type;
    bool not_null = false;
    std::size_t max_chars = 0;  // text columns: the longest value taken, in characters (0: any)
};

// A to-one relation that a `select` can embed: local_col points at `table`.`foreign_col`.
struct Relation {
    std::string table;
    std::string local_col;
    std::string foreign_col;
};

struct Table {
    std::string name;
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> unique_keys;  // the first one is the primary key
    std::vector<Relation> relations;
    const Column* column(const std::string& n) const;
    const Relation* relation(const std::string& t) const;
};

const Table* find_table(const std::string& name);
void create_schema(Db& db);

}  // namespace devserver
