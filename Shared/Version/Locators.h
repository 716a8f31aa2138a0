// Where a component may be found on disk and how to read what is there.
//
// A locator yields one location and reads it with the reader its
// interpreter names (Version/ComponentReaders.h):
// - `RegistryPathLocator`: a path kept in the preference store
//   (SRegCompat/SRegCompat.h) under a key, joined with a relative path;
//   with an alternative hive it tries the same key in that store when its
//   own has no path.
// - `AbsolutePathLocator`: a fixed path.
// - `ProcessPathLocator`: a path relative to the running program's folder,
//   located only when something is there.
// A locator with interpreter 1 is invalid; blueprints refuse it.
//
// Locators are values (copied through `Clone`) that keep no state between
// calls; `Locate` reads the disk and the preference store on the calling
// thread and never throws. The context pointer is carried for the owner and
// read by nothing here.
#pragma once

#include "Version/Component.h"
#include "Version/ComponentReaders.h"

#include "Tarnwick/String.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Version {

// A key and value name of the preference store.
class RegistryKey {
 public:
  // The store of a key: 1 the current user's, 2 the machine-wide one.
  enum Hive : int32_t {
    kHiveCurrentUser = 1,
    kHiveLocalMachine = 2,
    kHiveLast = 4,    // values up to this one are valid
    kHiveNone = 6,    // "no alternative hive"
  };

  // Every "/" of the key becomes "\".
  RegistryKey(int32_t hive, const Tarnwick::string& key, const Tarnwick::string& valueName);
  RegistryKey(const RegistryKey&) = default;
  RegistryKey& operator=(const RegistryKey&) = default;

  void SetKey(const char* key);
  // A hive of at most 4, a key and a value name.
  bool Valid() const;
  // The path stored under the key in its hive's store (`SRegLoadPath`);
  // false, with `out` emptied, for another hive or no stored path.
  bool ReadPath(Tarnwick::string& out) const;

  int32_t GetHive() const { return m_hive; }
  const Tarnwick::string& GetKey() const { return m_key; }
  const Tarnwick::string& GetValueName() const { return m_valueName; }

 private:
  int32_t m_hive;
  Tarnwick::string m_key;
  Tarnwick::string m_valueName;
};

class ComponentLocator {
 public:
  // Interpreter 0, no context.
  static const ComponentLocator k_invalid;

  ComponentLocator() = default;
  ComponentLocator(int32_t interpreter, void* context) : m_interpreter(interpreter), m_context(context) {}
  ComponentLocator(const ComponentLocator&) = default;
  ComponentLocator& operator=(const ComponentLocator&) = default;
  virtual ~ComponentLocator() = default;

  // The location; the base has none.
  virtual bool GetLocation(Tarnwick::string& out) const;
  virtual std::unique_ptr<ComponentLocator> Clone() const;
  // True unless the interpreter is 1.
  virtual bool Valid() const { return m_interpreter != kInterpreterInvalid; }
  // Empties `out`, then reads the components at the location with the
  // interpreter's reader (3 and 5 included); false without a location.
  virtual bool Locate(std::vector<Component>& out) const;

  int32_t GetInterpreter() const { return m_interpreter; }
  void* GetContext() const { return m_context; }

 private:
  int32_t m_interpreter = kInterpreterNone;
  void* m_context = nullptr;
};

class RegistryPathLocator : public ComponentLocator {
 public:
  RegistryPathLocator(const RegistryKey& key, const Tarnwick::string& relativePath, int32_t interpreter,
                      void* context = nullptr)
      : RegistryPathLocator(key, RegistryKey::kHiveNone, relativePath, interpreter, context) {}
  RegistryPathLocator(const RegistryKey& key, int32_t alternativeHive, const Tarnwick::string& relativePath,
                      int32_t interpreter, void* context = nullptr)
      : ComponentLocator(interpreter, context), m_key(key), m_alternativeHive(alternativeHive),
        m_relativePath(relativePath) {}

  // The stored path joined with the relative path; true when not empty.
  bool GetLocation(Tarnwick::string& out) const override;
  std::unique_ptr<ComponentLocator> Clone() const override;

  const RegistryKey& GetRegistryKey() const { return m_key; }
  int32_t GetAlternativeHive() const { return m_alternativeHive; }
  const Tarnwick::string& GetRelativePath() const { return m_relativePath; }

 private:
  RegistryKey m_key;
  int32_t m_alternativeHive;
  Tarnwick::string m_relativePath;
};

class AbsolutePathLocator : public ComponentLocator {
 public:
  AbsolutePathLocator(const Tarnwick::string& path, int32_t interpreter, void* context = nullptr)
      : ComponentLocator(interpreter, context), m_path(path) {}

  // The path; always true.
  bool GetLocation(Tarnwick::string& out) const override;
  std::unique_ptr<ComponentLocator> Clone() const override;

 private:
  Tarnwick::string m_path;
};

class ProcessPathLocator : public ComponentLocator {
 public:
  ProcessPathLocator(const Tarnwick::string& path, int32_t interpreter, void* context = nullptr)
      : ComponentLocator(interpreter, context), m_path(path) {}

  // The running program's folder joined with the path; true only when a file
  // or folder is there (else `out` is emptied).
  bool GetLocation(Tarnwick::string& out) const override;
  std::unique_ptr<ComponentLocator> Clone() const override;

 private:
  Tarnwick::string m_path;
};

}  // namespace Version
