// The layouts as the host reads them, byte by byte: the variant a component fills, the host's
// parameter array, and the words of what GetClassObject hands over.
#include <gtest/gtest.h>

#include <cstring>

#include "addin/probe.h"
#include "support/fake_host.h"

namespace dorvex::test {
namespace {

#if defined(_WIN32)
// The type takes the two bytes at 44 and two more follow it, which ends the variant at 48; the
// other layout ends the same way, 60 + 4 = 64.
constexpr size_t kVariantBytes = 48, kTypeAt = 44, kElementsAt = 40;
#else
constexpr size_t kVariantBytes = 64, kTypeAt = 60, kElementsAt = 56;
#endif
constexpr size_t kLengthAt = sizeof(void*);  // right after the pointer

// Copies the bytes out, so a value can be read at any offset without breaking alignment or
// aliasing rules.
template <class T>
T Read(const void* bytes, size_t at) {
  T value;
  std::memcpy(&value, static_cast<const char*>(bytes) + at, sizeof value);
  return value;
}

// Gives each test a fresh component wired to its own memory manager. The class has to be
// registered before `GetClassObject` can find it, and the manager has to be set before a test
// makes the component allocate a string.
class Layouts : public ::testing::Test {
 protected:
  void SetUp() override {
    addin::StartHostInterface();
    addin::RegisterClass<Probe>(u"TProbe", u"ProbeExtension");
    ASSERT_EQ(GetClassObject(u"TProbe", &record), 1);
    probe = static_cast<Probe*>(addin::ComponentOf(record));
    ASSERT_TRUE(HostView(record).SetMemManager(mm.get()));
  }
  void TearDown() override {
    // The component goes first, while the interface is still running and `mm`, a member of the
    // fixture, still exists to take blocks back.
    DestroyObject(&record);
    addin::StopHostInterface();
  }
  FakeMemoryManager mm;
  ComponentInterfaces* record = nullptr;
  Probe* probe = nullptr;
};

TEST_F(Layouts, TheVariantAsTheHostReadsIt) {
  // Has to stop the test on failure: the buffer below is sized by the constant, and a larger
  // `Variant` would be written past its end.
  ASSERT_EQ(sizeof(Variant), kVariantBytes);
  alignas(8) unsigned char bytes[kVariantBytes];
  std::memset(bytes, 0, sizeof bytes);
  auto* v = reinterpret_cast<Variant*>(bytes);

  ASSERT_TRUE(probe->SetString(v, u"Да"));
  auto* text = Read<char16_t*>(bytes, 0);
  // Finding the pointer in `live` proves that the text was allocated by the host's manager.
  ASSERT_TRUE(mm.live.count(text));
  EXPECT_EQ(std::u16string(text), u"Да");
  // Counts UTF-16 units without the terminator: two letters give 2, not 4 bytes.
  EXPECT_EQ(Read<uint32_t>(bytes, kLengthAt), 2u);
  EXPECT_EQ(Read<uint32_t>(bytes, kElementsAt), 0u);
  EXPECT_EQ(Read<uint16_t>(bytes, kTypeAt), 22);  // VTYPE_PWSTR
  EXPECT_EQ(Read<uint16_t>(bytes, kTypeAt + 2), 0);

  // Reuses the variant that still holds the string, so the old block must be released and the old
  // pointer and length wiped.
  probe->SetBool(v, true);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(Read<uint16_t>(bytes, kTypeAt), 11);  // VTYPE_BOOL
  // Type 11 fits in the low byte at `kTypeAt`, so apart from that byte and the value in byte 0
  // everything must be zero.
  for (size_t i = 1; i < kVariantBytes; ++i) {
    if (i != kTypeAt) {
      EXPECT_EQ(bytes[i], 0) << i;
    }
  }
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST_F(Layouts, ParametersLieEndToEnd) {
  alignas(8) unsigned char bytes[3 * kVariantBytes];
  std::memset(bytes, 0, sizeof bytes);
  char16_t texts[3][4] = {u"one", u"two", u"six"};
  for (size_t i = 0; i < 3; ++i) {
    char16_t* p = texts[i];
    // Only the pointer and type are set and the length stays 0, so the text has to be read up to
    // its terminator. The third parameter starts at 2 * 48 = 96, or 2 * 64 = 128 in the larger
    // layout.
    std::memcpy(bytes + i * kVariantBytes, &p, sizeof p);
    const uint16_t type = 22;
    std::memcpy(bytes + i * kVariantBytes + kTypeAt, &type, sizeof type);
  }
  const addin::Params params(reinterpret_cast<Variant*>(bytes), 3);
  EXPECT_EQ(params.Text(0), u"one");
  EXPECT_EQ(params.Text(1), u"two");
  EXPECT_EQ(params.Text(2), u"six");
}

#if defined(_WIN32)
TEST_F(Layouts, TheRecordIsThreeTablesAReservedWordAndTheComponentFourWordsOn) {
  void* const* words = reinterpret_cast<void* const*>(record);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(words[i], nullptr) << i;
    // Interface i is word i, so stepping four words on from any of the three reaches the same
    // component, at words 4, 5 and 6.
    EXPECT_EQ(words[i + 4], probe) << i;
  }
  EXPECT_NE(words[0], words[1]);
  EXPECT_NE(words[1], words[2]);
  EXPECT_EQ(words[3], nullptr);
  // Every entry of the three tables, destructor positions included, is there to be called.
  const int entries[3] = {addin::kInitDoneOps, addin::kLanguageExtenderOps, addin::kLocaleOps};
  for (int which = 0; which < 3; ++which) {
    const auto* table = static_cast<const TableEntry*>(words[which]);
    for (int i = 0; i < entries[which] + kDestructorSlots; ++i) {
      EXPECT_NE(table[i], nullptr) << which << "/" << i;
    }
  }
  ComponentInterfaces* other = nullptr;
  ASSERT_EQ(GetClassObject(u"TProbe", &other), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reinterpret_cast<void* const*>(other)[i], words[i]) << "the tables are shared";
  }
  EXPECT_NE(reinterpret_cast<void* const*>(other)[4], probe);
  // `TearDown` destroys only `record`, so the second one is released here.
  DestroyObject(&other);
}
#else
TEST_F(Layouts, TheFourInterfacesSitAtTheirOffsetsOverOneComponent) {
  // The casts in the calls below shift the pointer to the chosen base, so the distance from
  // `record` is that base's offset.
  const auto at = [&](const void* base) {
    return static_cast<const char*>(base) - reinterpret_cast<const char*>(record);
  };
  EXPECT_EQ(at(static_cast<IInitDoneBase*>(record)), 0);
  EXPECT_EQ(at(static_cast<ILanguageExtenderBase*>(record)), 8);
  EXPECT_EQ(at(static_cast<LocaleBase*>(record)), 16);
  // What a host finds by asking for the optional base by its run-time type.
  UserLanguageBase* language = HostView(record).UserLanguage();
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(at(language), 24);
  // Each interface's table starts with the two destructor entries, then its operations.
  for (int which = 0; which < 4; ++which) {
    // Visits offsets 0, 8, 16 and 24, where each interface keeps the pointer to its table.
    const void* intf = reinterpret_cast<const char*>(record) + 8 * which;
    EXPECT_NE(*static_cast<const void* const*>(intf), nullptr) << which;
  }
  EXPECT_EQ(addin::ComponentOf(record), probe);
}
#endif

}  // namespace
}  // namespace dorvex::test
