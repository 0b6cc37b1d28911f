// The administration protocol's vocabulary: message types with their ordered fields, and the
// message record the engine and the administration program fill and read.
//
// One QBTypeList per program, owned by the program's start-up and destroyed last. After the
// constructor nothing changes it, so any thread reads it without a lock. The protocol depends
// on nothing of the engine: the administration program links it too.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// One message type. The empty type (no name, no fields) answers a lookup that finds nothing.
class QBType {
 public:
  std::string name;
  std::vector<std::string> fieldNames;  // wire order
  int fieldCount = 0;
};

class QBTypeList {
 public:
  // Builds both type lists. Becomes the global QBTypes when none is set.
  QBTypeList();
  // Clears QBTypes when it points here.
  ~QBTypeList();
  QBTypeList(const QBTypeList&) = delete;
  QBTypeList& operator=(const QBTypeList&) = delete;

  void AddRequestType(std::string_view name, std::initializer_list<std::string_view> fields);
  void AddResponseType(std::string_view name, std::initializer_list<std::string_view> fields);

  // The first type of the list whose name equals `name` ignoring ASCII letter case; the shared
  // empty type when none does (never null).
  const QBType* FindRequestType(std::string_view name) const;
  const QBType* FindResponseType(std::string_view name) const;

  const std::vector<std::unique_ptr<QBType>>& RequestTypes() const { return requestTypes; }
  const std::vector<std::unique_ptr<QBType>>& ResponseTypes() const { return responseTypes; }

  // The type with no name and no fields; not a member of either list.
  static const QBType* EmptyType();

 private:
  void BuildRequestTypes();
  void BuildResponseTypes();

  std::vector<std::unique_ptr<QBType>> requestTypes;
  std::vector<std::unique_ptr<QBType>> responseTypes;
};

// The program's vocabulary.
extern QBTypeList* QBTypes;

// One message: a type of the vocabulary and one text value per field. Private to its creator.
class QBData {
 public:
  // The type named `typeName` from the request list (request true) or the reply list of
  // QBTypes; every value empty.
  QBData(std::string_view typeName, bool request);
  // Same, from an explicit vocabulary.
  QBData(const QBTypeList& list, std::string_view typeName, bool request);

  const QBType* type() const { return FType; }
  // The value of the first field of that name (ASCII case ignored); "notFound" when none.
  std::string GetValue(std::string_view fieldName) const;
  // Stores the value in the first field of that name; nothing when the type has none.
  void SetValue(std::string_view fieldName, std::string_view value);
  // Values in field order.
  const std::vector<std::string>& values() const { return FValues; }

 private:
  int FieldIndex(std::string_view fieldName) const;

  const QBType* FType;
  std::vector<std::string> FValues;
};

}  // namespace zv
