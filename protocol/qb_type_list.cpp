/*
 * Holds the message types and the records built on them. A list fills itself while it is
 * constructed, and the first one becomes the global QBTypes. A record looks its type up once,
 * keeps the plain pointer and sizes its values from it, so the list must outlive its records.
 * Later reads and writes go through the field's position in that type.
 */
#include "protocol/qb_type_list.h"

#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

QBTypeList* QBTypes = nullptr;

namespace {

// fieldCount must equal the number of names: records size their values by it and the field search
// uses it as its bound.
std::unique_ptr<QBType> MakeType(std::string_view name,
                                 std::initializer_list<std::string_view> fields) {
  auto type = std::make_unique<QBType>();
  type->name = std::string(name);
  for (std::string_view f : fields) type->fieldNames.emplace_back(f);
  type->fieldCount = static_cast<int>(type->fieldNames.size());
  return type;
}

const QBType* FindIn(const std::vector<std::unique_ptr<QBType>>& list, std::string_view name) {
  for (const auto& type : list) {
    if (platform::SameText(type->name, name)) return type.get();
  }
  return QBTypeList::EmptyType();
}

}  // namespace

QBTypeList::QBTypeList() {
  BuildRequestTypes();
  BuildResponseTypes();
  // Set only after both lists are built; a further list leaves the existing global in place.
  if (QBTypes == nullptr) QBTypes = this;
}

QBTypeList::~QBTypeList() {
  requestTypes.clear();
  responseTypes.clear();
  if (QBTypes == this) QBTypes = nullptr;
}

void QBTypeList::AddRequestType(std::string_view name,
                                std::initializer_list<std::string_view> fields) {
  requestTypes.push_back(MakeType(name, fields));
}

void QBTypeList::AddResponseType(std::string_view name,
                                 std::initializer_list<std::string_view> fields) {
  responseTypes.push_back(MakeType(name, fields));
}

const QBType* QBTypeList::FindRequestType(std::string_view name) const {
  return FindIn(requestTypes, name);
}

const QBType* QBTypeList::FindResponseType(std::string_view name) const {
  return FindIn(responseTypes, name);
}

// Belongs to no list, so records that hold it stay usable after a list is destroyed.
const QBType* QBTypeList::EmptyType() {
  static const QBType empty;
  return &empty;
}

// FType is declared before FValues and so is initialised first, which the size taken from it
// relies on.
QBData::QBData(std::string_view typeName, bool request)
    : FType(QBTypes == nullptr ? QBTypeList::EmptyType()
            : request          ? QBTypes->FindRequestType(typeName)
                               : QBTypes->FindResponseType(typeName)),
      FValues(static_cast<size_t>(FType->fieldCount)) {}

QBData::QBData(const QBTypeList& list, std::string_view typeName, bool request)
    : FType(request ? list.FindRequestType(typeName) : list.FindResponseType(typeName)),
      FValues(static_cast<size_t>(FType->fieldCount)) {}

// With fields A and B, "b" gives 1 and "c" gives -1, which callers must test before indexing.
int QBData::FieldIndex(std::string_view fieldName) const {
  for (int i = 0; i < FType->fieldCount; ++i) {
    if (platform::SameText(FType->fieldNames[static_cast<size_t>(i)], fieldName)) return i;
  }
  return -1;
}

// An unset field gives an empty string, so it can be told from a field the type lacks.
std::string QBData::GetValue(std::string_view fieldName) const {
  const int i = FieldIndex(fieldName);
  return i < 0 ? std::string(qbw::NotFound) : FValues[static_cast<size_t>(i)];
}

void QBData::SetValue(std::string_view fieldName, std::string_view value) {
  const int i = FieldIndex(fieldName);
  if (i >= 0) FValues[static_cast<size_t>(i)] = std::string(value);
}

}  // namespace zv
