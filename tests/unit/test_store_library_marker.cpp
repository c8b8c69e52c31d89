// The library's marker in a data folder and the id the catalogue records:
// written and read back, garbled or missing markers told apart, ids drawn
// at random, a catalogue's rows known without changing it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "store/catalogue.h"
#include "store/library_marker.h"
#include "tests/support/temp_dir.h"

using namespace tavri;

// Each test works on real files in a temporary folder. This one takes a data folder through
// absent, unmarked and marked, then overwrites the marker with one text after another, so each
// read depends on what the step before left on disk. The others cover the drawn ids and the
// catalogue's own record of one, which has to outlive the object that wrote it.
TEST(LibraryMarker, WrittenReadBackAndGarbledOrMissingToldApart) {
  TempDir d("tavri-marker");
  const std::string data = d.path + "/kelpbox_data";
  std::string id;
  EXPECT_EQ(store::read_library_marker(data, &id), store::MarkerRead::kMissing) << "no data folder";
  const std::string drawn = store::new_library_id();
  ASSERT_TRUE(store::valid_library_id(drawn)) << drawn;
  EXPECT_NE(store::write_library_marker(data, drawn), 0) << "the data folder is never made";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  EXPECT_EQ(store::read_library_marker(data, &id), store::MarkerRead::kMissing);
  // The folder exists by now, so this refusal can only come from the id, unlike the one above.
  EXPECT_NE(store::write_library_marker(data, "not an id"), 0);
  ASSERT_EQ(store::write_library_marker(data, drawn), 0);
  EXPECT_EQ(store::read_library_marker(data, &id), store::MarkerRead::kFound);
  EXPECT_EQ(id, drawn);

  // An id is 32 lower-case hex digits. Spaces and a final newline around it are accepted; upper
  // case, 16 digits, a bare number and an empty file are garbled, not missing.
  const struct {
    const char* text;
    store::MarkerRead read;
  } cases[] = {
      {"{\"library\":\"0123456789abcdef0123456789abcdef\"}", store::MarkerRead::kFound},
      {"{ \"library\" : \"0123456789abcdef0123456789abcdef\" }\n", store::MarkerRead::kFound},
      {"{\"library\":\"0123456789ABCDEF0123456789ABCDEF\"}", store::MarkerRead::kGarbled},
      {"{\"library\":\"0123456789abcdef\"}", store::MarkerRead::kGarbled},
      {"{\"library\":7}", store::MarkerRead::kGarbled},
      {"", store::MarkerRead::kGarbled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    { std::ofstream(store::library_marker_path(data), std::ios::trunc) << c.text; }
    // Emptied so that the id of the case before cannot pass for one read now.
    id.clear();
    EXPECT_EQ(store::read_library_marker(data, &id), c.read);
    EXPECT_EQ(id.empty(), c.read != store::MarkerRead::kFound);
  }
}

TEST(LibraryMarker, IdsAreDrawnAtRandom) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(store::new_library_id());
  // A set drops duplicates, so 100 entries mean that no two draws were equal.
  EXPECT_EQ(ids.size(), 100u);
  for (const std::string& id : ids) EXPECT_TRUE(store::valid_library_id(id)) << id;
}

TEST(LibraryMarker, TheCatalogueRecordsItsLibraryAndTellsWhetherItKnowsFiles) {
  TempDir d("tavri-marker-cat");
  const std::string path = d.path + "/catalogue-x.sqlite";
  EXPECT_FALSE(store::catalogue_knows_files(path));
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "asking makes no file";
  const std::string id = store::new_library_id();
  {
    std::string why;
    auto cat = store::Catalogue::open(path, d.path + "/kelpbox_data", &why);
    ASSERT_TRUE(cat) << why;
    EXPECT_EQ(cat->library_id(), "");
    ASSERT_EQ(cat->set_library_id(id), 0);
    EXPECT_EQ(cat->library_id(), id);
    // Recording a library id alone does not count as knowing files; that takes a file's row.
    EXPECT_FALSE(store::catalogue_knows_files(path));
    cat->record_digest({"u", "private", "A", "a.jpg"}, store::FileFacts{3, 1, 1}, std::string(32, 'a'), -1, 1);
    // The question below gets only the path, so the row is flushed to the file first.
    ASSERT_EQ(cat->flush(), 0);
    EXPECT_TRUE(store::catalogue_knows_files(path));
    cat->mark_removed({"u", "private", "A", "a.jpg"}, 5);
    ASSERT_EQ(cat->flush(), 0);
    EXPECT_TRUE(store::catalogue_knows_files(path)) << "a removed file is still known";
  }
  // The block above has closed the first catalogue, so the id must come from disk.
  std::string why;
  auto again = store::Catalogue::open(path, d.path + "/kelpbox_data", &why);
  ASSERT_TRUE(again) << why;
  EXPECT_EQ(again->library_id(), id);
}
