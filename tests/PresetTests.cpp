// Routing presets: the file a save writes, what a load gives, and what the panels show after.
// The chooser's completion functions are driven directly with the file a user would pick.
#include "AppTestAccess.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace corvane::test;

namespace
{
    using Access = MainComponentTestAccess;

    // Members are built in declaration order, so home and folder exist before main is constructed;
    // every test gets its own fixture and so a fresh MainComponent with no routes.
    class PresetTest : public ::testing::Test
    {
    protected:
        void SetUp() override { ASSERT_TRUE (folder.createDirectory()); }
        // Removes the folder with every preset a test wrote into it.
        void TearDown() override { folder.deleteRecursively(); }

        /** Two output routes and one input route with every field away from its default. */
        void addSampleRoutes()
        {
            auto& engine = main.getEngine();

            OutputRoute a;
            a.label = "Ana";
            a.sourceChannel = 1;
            a.destHost = "127.0.0.1";
            a.destPort = 9;
            a.enabled = false;
            OutputRoute b;
            b.label = "Ben";
            b.destHost = "127.0.0.2";
            b.destPort = 10;
            b.enabled = false;
            engine.addOutputRoute (a);
            engine.addOutputRoute (b);

            InputRoute in;
            in.label = "From Ana";
            in.listenPort = freeUdpPort();
            in.destChannel = 1;
            in.enabled = false;
            engine.addInputRoute (in);

            // Adding routes to the engine does not rebuild the panels, so both are refreshed here;
            // later checks compare panel rows with engine routes.
            Access::outputs (main).refreshRows();
            Access::inputs (main).refreshRows();
        }

        void removeAllRoutes()
        {
            auto& engine = main.getEngine();

            // Removes routes by id from the engine only; callers refresh the panels themselves
            // when they need them emptied.
            for (auto& r : engine.getOutputRoutes())
                engine.removeOutputRoute (r.id);

            for (auto& r : engine.getInputRoutes())
                engine.removeInputRoute (r.id);
        }

        // The engine's routes as JSON text, compared before and after an operation to show what
        // changed.
        juce::String routesText() { return juce::JSON::toString (main.getEngine().routesToVar()); }

        TempHome home;
        // createTempFile gives a unique name that does not exist yet; SetUp makes it a directory.
        juce::File folder = juce::File::createTempFile ("presets");
        MainComponent main;
    };
} // namespace

TEST (PresetFileName, NamesEndInJsonInAnyCase)
{
    // The folder is never created: only the mapped paths are compared.
    const auto dir = juce::File ("/tmp/corvane-presets");

    struct Case
    {
        const char* chosen;
        const char* written;
    };

    // A missing extension gets .json, another extension is replaced by it, .json in any case is
    // kept, only the last extension counts ("my.routes.txt" to "my.routes.json"), and a bare
    // trailing dot gives "mix.json".
    const Case cases[] = {
        { "mix", "mix.json" },
        { "mix.txt", "mix.json" },
        { "mix.JSON", "mix.JSON" },
        { "mix.json", "mix.json" },
        { "my.routes.txt", "my.routes.json" },
        { "mix.", "mix.json" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.chosen);
        EXPECT_EQ (MainComponent::presetFileFor (dir.getChildFile (c.chosen)), dir.getChildFile (c.written));
    }
}

TEST_F (PresetTest, SaveWritesTheRoutingDocumentUnderTheCorrectedName)
{
    addSampleRoutes();

    for (auto* name : { "mix", "mix.txt", "mix.JSON", "my.routes.txt" })
    {
        SCOPED_TRACE (name);
        // Emptying the folder before each name makes the count of one prove that the save wrote
        // only the corrected name.
        folder.deleteRecursively();
        folder.createDirectory();

        main.savePresetTo (folder.getChildFile (name));

        const auto written = MainComponent::presetFileFor (folder.getChildFile (name));
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 1) << "only " << written.getFileName();
        ASSERT_TRUE (written.existsAsFile());

        const auto text = written.loadFileAsString();
        // The expected bytes are routesText with every line ending made CR LF; turning CR LF into
        // LF first keeps existing CR LF pairs from gaining a second CR.
        EXPECT_EQ (text, routesText().replace ("\r\n", "\n").replace ("\n", "\r\n")) << "the document alone, CR LF, no BOM";
    }
}

TEST_F (PresetTest, SaveWithNoRoutesWritesTheEmptyDocument)
{
    // "empty" has no extension, so the save writes empty.json, which is what is parsed.
    main.savePresetTo (folder.getChildFile ("empty"));

    const auto parsed = juce::JSON::parse (folder.getChildFile ("empty.json"));
    ASSERT_TRUE (parsed["outputs"].isArray());
    ASSERT_TRUE (parsed["inputs"].isArray());
    EXPECT_EQ (parsed["outputs"].size(), 0);
    EXPECT_EQ (parsed["inputs"].size(), 0);
}

TEST_F (PresetTest, APresetThatCannotBeWrittenKeepsTheOldFile)
{
    const auto preset = folder.getChildFile ("mix.json");
    ASSERT_TRUE (preset.replaceWithText ("{ \"outputs\": [], \"inputs\": [] }"));
    const auto before = preset.loadFileAsString();
    addSampleRoutes();

    {
        // The save runs only while the guard is alive; when the folder still accepts new files the
        // test is skipped, since nothing would be shown.
        UnwritableFolder guard (folder);

        if (! guard.refusesNewFiles())
            GTEST_SKIP() << "cannot make a folder unwritable on this machine";

        main.savePresetTo (preset);
    }

    EXPECT_EQ (preset.loadFileAsString(), before);
    // Hidden files are not counted; one visible file means nothing new stands beside mix.json.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles), 1);
}

// A chosen path below a regular file (a folder that is not one) cannot be written: the file
// stays as it was and nothing appears beside it.
TEST_F (PresetTest, APresetBelowARegularFileIsNotWrittenAndTheFileStays)
{
    const auto notAFolder = folder.getChildFile ("presets");
    ASSERT_TRUE (notAFolder.replaceWithText ("not a folder"));
    addSampleRoutes();

    main.savePresetTo (notAFolder.getChildFile ("mix.json"));

    EXPECT_EQ (notAFolder.loadFileAsString(), "not a folder");
    // The single entry is the regular file itself: no folder or file was made for the save.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    EXPECT_EQ (main.getEngine().getOutputRoutes().size(), 2u) << "the routes are untouched";
}

TEST_F (PresetTest, CancelledChooserDoesNothing)
{
    addSampleRoutes();
    const auto before = routesText();

    // None of these paths is a readable preset file (no path, a missing file, a folder), so no
    // call may create a file or change routes.
    main.savePresetTo (juce::File());
    main.loadPresetFrom (juce::File());
    main.loadPresetFrom (folder.getChildFile ("missing.json"));
    main.loadPresetFrom (folder); // a folder is not a preset

    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_EQ (routesText(), before);
    EXPECT_EQ (Access::outputs (main).rows.size(), 2u);
}

TEST_F (PresetTest, SaveThenLoadGivesBackTheRoutesAndBothPanelsShowThem)
{
    addSampleRoutes();
    // The routes are captured before the save, so the loaded document is compared with what was
    // actually saved.
    const auto saved = main.getEngine().routesToVar();
    main.savePresetTo (folder.getChildFile ("jam"));

    removeAllRoutes();
    Access::outputs (main).refreshRows();
    Access::inputs (main).refreshRows();
    ASSERT_TRUE (Access::outputs (main).rows.empty());

    // The save turned "jam" into jam.json, so the load names the corrected file.
    main.loadPresetFrom (folder.getChildFile ("jam.json"));

    EXPECT_EQ (routesText(), juce::JSON::toString (saved));

    const auto outputs = main.getEngine().getOutputRoutes();
    const auto inputs = main.getEngine().getInputRoutes();
    ASSERT_EQ (Access::outputs (main).rows.size(), outputs.size());
    ASSERT_EQ (Access::inputs (main).rows.size(), inputs.size());

    // Rows follow the engine's route order one by one, matched by id.
    for (size_t i = 0; i < outputs.size(); ++i)
        EXPECT_EQ (Access::outputs (main).rows[i]->route.id, outputs[i].id);

    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ (Access::inputs (main).rows[i]->route.id, inputs[i].id);
}

TEST_F (PresetTest, LoadingAFileWithoutRouteArraysRemovesEveryRoute)
{
    struct Case
    {
        const char* name;
        juce::String content;
    };

    // Each content lacks top-level "outputs" and "inputs" arrays; the session file has them only
    // under "routing", so a load finds none.
    const Case cases[] = {
        { "a session file", "{ \"device\": \"\", \"routing\": { \"outputs\": [ {} ], \"inputs\": [ {} ] } }" },
        { "a top-level array", "[ { \"outputs\": [ {} ], \"inputs\": [] } ]" },
        { "an empty file", "" },
        { "not JSON", "outputs: 1" },
        { "arrays of the wrong type", "{ \"outputs\": 5, \"inputs\": \"none\" }" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Routes are added again in each case because the previous case's load removed them.
        addSampleRoutes();
        ASSERT_FALSE (Access::outputs (main).rows.empty());

        const auto file = folder.getChildFile ("preset.json");
        ASSERT_TRUE (file.replaceWithText (c.content));
        main.loadPresetFrom (file);

        EXPECT_TRUE (main.getEngine().getOutputRoutes().empty());
        EXPECT_TRUE (main.getEngine().getInputRoutes().empty());
        EXPECT_TRUE (Access::outputs (main).rows.empty());
        EXPECT_TRUE (Access::inputs (main).rows.empty());
    }
}

TEST_F (PresetTest, LoadingTouchesNeitherTheSessionFileNorTheChannelCounts)
{
    // A channel count set before save and load must still be 5 afterwards.
    Access::outputs (main).numChannels = 5;
    addSampleRoutes();
    main.savePresetTo (folder.getChildFile ("jam"));
    main.loadPresetFrom (folder.getChildFile ("jam.json"));

    // Neither a save nor a load writes the session file.
    EXPECT_FALSE (home.getSessionFile().exists());
    EXPECT_EQ (Access::outputs (main).numChannels, 5);
}
