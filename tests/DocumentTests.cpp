// The routing document: every route to JSON and back, and how odd documents are read.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace corvane::test;

namespace
{
    // Lets each test write its documents as C string literals.
    juce::var parse (const char* json) { return juce::JSON::parse (juce::String (json)); }

    // The same 32 hex digits without dashes that the dashed id in the conversions test spells out,
    // so the two must compare equal.
    const juce::Uuid idA ("0123456789abcdef0123456789abcdef");
} // namespace

// Writes one engine's tables to JSON text, reads that text into a second engine, and requires the
// second engine to write the identical text back, which pins element order, key order and id
// format.
TEST (RoutingDocument, RoundTripKeepsIdsOrderAndFields)
{
    AudioEngine engine;
    OutputRoute o1, o2;
    o1.label = "Drums";
    o1.sourceChannel = 1;
    o1.destHost = "10.0.0.7";
    o1.destPort = 9000;
    // o2 keeps every other field at its default, so defaults make the round trip too.
    o2.enabled = false;
    engine.addOutputRoute (o1);
    engine.addOutputRoute (o2);

    InputRoute i1, i2;
    // Port 0 lets the system pick a free port, so binding here cannot fail on a port already in
    // use.
    i1.listenPort = 0;
    i1.destChannel = 1;
    i1.label = "Bass";
    i2.listenPort = 0;
    i2.enabled = false;
    engine.addInputRoute (i1);
    engine.addInputRoute (i2);

    const auto text = juce::JSON::toString (engine.routesToVar());
    // Keys in their written order, ids as 32 lower-case hex digits.
    EXPECT_LT (text.indexOf ("\"outputs\""), text.indexOf ("\"inputs\""));
    EXPECT_LT (text.indexOf ("\"sourceChannel\""), text.indexOf ("\"destHost\""));
    EXPECT_TRUE (text.contains ("\"" + o1.id.toString() + "\""));
    EXPECT_EQ (o1.id.toString().length(), 32);

    AudioEngine other;
    other.setRoutesFromVar (juce::JSON::parse (text));

    const auto outs = other.getOutputRoutes();
    ASSERT_EQ (outs.size(), 2u);
    EXPECT_EQ (outs[0].id, o1.id);
    EXPECT_EQ (outs[0].label, "Drums");
    EXPECT_EQ (outs[0].sourceChannel, 1);
    EXPECT_EQ (outs[0].destHost, "10.0.0.7");
    EXPECT_EQ (outs[0].destPort, 9000);
    EXPECT_TRUE (outs[0].enabled);
    EXPECT_EQ (outs[1].id, o2.id);
    EXPECT_FALSE (outs[1].enabled);

    const auto ins = other.getInputRoutes();
    ASSERT_EQ (ins.size(), 2u);
    EXPECT_EQ (ins[0].id, i1.id);
    EXPECT_EQ (ins[0].label, "Bass");
    EXPECT_EQ (ins[0].destChannel, 1);
    EXPECT_EQ (ins[1].id, i2.id);
    EXPECT_FALSE (ins[1].enabled);
    // Reading a document opens receivers for its input routes; it does not only store their
    // fields.
    EXPECT_TRUE (other.isInputRouteBound (i1.id));

    EXPECT_EQ (juce::JSON::toString (other.routesToVar()), text);
}

// A fresh engine writes both keys as arrays rather than leaving them out.
TEST (RoutingDocument, EmptyTablesWriteTwoEmptyArrays)
{
    AudioEngine engine;
    const auto doc = engine.routesToVar();
    ASSERT_TRUE (doc["outputs"].isArray());
    ASSERT_TRUE (doc["inputs"].isArray());
    EXPECT_EQ (doc["outputs"].size(), 0);
    EXPECT_EQ (doc["inputs"].size(), 0);
}

TEST (RoutingDocument, DocumentsWithoutRouteArraysRemoveEverythingAndAddNothing)
{
    // An empty object, a number under "outputs", a top-level array, a void var, a string and an
    // object under the two keys, and a bare number: none holds an array under either key.
    const juce::var documents[] = { parse ("{}"), parse ("{\"outputs\": 5}"), parse ("[1, 2]"), juce::var(), parse ("{\"inputs\": \"x\", \"outputs\": {}}"), juce::var (42) };

    for (auto& doc : documents)
    {
        SCOPED_TRACE (juce::JSON::toString (doc, true).toStdString());
        AudioEngine engine;
        engine.addOutputRoute (OutputRoute {});
        InputRoute in;
        in.listenPort = 0;
        engine.addInputRoute (in);

        // Reading replaces both tables, so the routes added above go even though nothing is read
        // in their place.
        engine.setRoutesFromVar (doc);
        EXPECT_TRUE (engine.getOutputRoutes().empty());
        EXPECT_TRUE (engine.getInputRoutes().empty());
    }
}

TEST (RoutingDocument, ElementsAreReadWithVarConversionsAndTheirOwnDefaults)
{
    AudioEngine engine;
    // Elements 0 and 2 are empty objects, element 1 needs conversions, and elements 3 to 5 are not
    // objects.
    engine.setRoutesFromVar (parse (R"({
        "outputs": [
            {},
            { "id": "01234567-89ab-cdef-0123-456789abcdef", "destPort": "9000", "sourceChannel": 2.7,
              "enabled": 1, "label": 12, "destHost": "192.168.1.20", "extra": true },
            {},
            "not an object",
            [],
            [ { "label": "inside an array", "destPort": 9 } ]
        ],
        "inputs": [ 7, { "listenPort": 0, "destChannel": "1", "enabled": true }, [] ]
    })"));

    const auto outs = engine.getOutputRoutes();
    ASSERT_EQ (outs.size(), 6u);

    // An empty object: keys missing from an object read as null id, "", 0, "", 0, false.
    EXPECT_TRUE (outs[0].id.isNull());
    EXPECT_EQ (outs[0].label, "");
    EXPECT_EQ (outs[0].sourceChannel, 0);
    EXPECT_EQ (outs[0].destHost, "");
    EXPECT_EQ (outs[0].destPort, 0);
    EXPECT_FALSE (outs[0].enabled);

    EXPECT_EQ (outs[1].id, idA); // dashes read as the same UUID
    // The string "9000" converts to 9000, 2.7 truncates to 2, 1 reads as true, and the number 12
    // reads as the text "12".
    EXPECT_EQ (outs[1].destPort, 9000);
    EXPECT_EQ (outs[1].sourceChannel, 2);
    EXPECT_TRUE (outs[1].enabled);
    EXPECT_EQ (outs[1].label, "12");

    // An element that is not a JSON object (a string, an array, which a var also calls an
    // object): the defaults of a fresh route, with a new random id.
    for (size_t i = 3; i < 6; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_FALSE (outs[i].id.isNull());
        EXPECT_EQ (outs[i].label, "Peer");
        EXPECT_EQ (outs[i].sourceChannel, 0);
        EXPECT_EQ (outs[i].destHost, "127.0.0.1");
        EXPECT_EQ (outs[i].destPort, 57001);
        EXPECT_TRUE (outs[i].enabled);
    }

    const auto ins = engine.getInputRoutes();
    ASSERT_EQ (ins.size(), 3u);
    // Input elements 0 (the number 7) and 2 (an array) are not objects, so they get a fresh
    // route's defaults.
    for (const size_t i : { size_t { 0 }, size_t { 2 } })
    {
        SCOPED_TRACE (i);
        EXPECT_FALSE (ins[i].id.isNull());
        EXPECT_EQ (ins[i].label, "Peer");
        EXPECT_EQ (ins[i].listenPort, 57001);
        EXPECT_EQ (ins[i].destChannel, 0);
        EXPECT_TRUE (ins[i].enabled);
    }
    // The string "1" converts to channel 1.
    EXPECT_EQ (ins[1].destChannel, 1);

    // Two elements without "id" share the null id: removing it removes both outputs.
    engine.removeOutputRoute (juce::Uuid::null());
    // Elements 0 and 2 are the two without an id, so 6 - 2 = 4 routes remain.
    EXPECT_EQ (engine.getOutputRoutes().size(), 4u);
}

TEST (RoutingDocument, ADocumentMayReuseThePortsOfTheRoutesItReplaces)
{
    AudioEngine engine;
    // Both ports are found free before either route binds, so each can later be bound by the other
    // route.
    const int portA = freeUdpPort(), portB = freeUdpPort();
    InputRoute a, b;
    a.listenPort = portA;
    b.listenPort = portB;
    engine.addInputRoute (a);
    engine.addInputRoute (b);
    ASSERT_TRUE (engine.isInputRouteBound (a.id));

    // The same ports, swapped and under new ids: every old socket must be closed first.
    auto doc = engine.routesToVar();
    auto* inputs = doc["inputs"].getArray();
    (*inputs)[0].getDynamicObject()->setProperty ("id", juce::Uuid().toString());
    (*inputs)[0].getDynamicObject()->setProperty ("listenPort", portB);
    (*inputs)[1].getDynamicObject()->setProperty ("id", juce::Uuid().toString());
    (*inputs)[1].getDynamicObject()->setProperty ("listenPort", portA);

    engine.setRoutesFromVar (doc);
    const auto ins = engine.getInputRoutes();
    ASSERT_EQ (ins.size(), 2u);
    for (auto& r : ins)
    {
        EXPECT_TRUE (engine.isInputRouteBound (r.id));
        // Each new route holds exactly the port its predecessor had held.
        EXPECT_EQ (engine.getInputRouteBoundPort (r.id), r.listenPort);
    }
}

TEST (RoutingDocument, CountersSurviveAReplacement)
{
    AudioEngine engine;
    LoopbackSocket peer;
    OutputRoute o;
    o.destPort = peer.getPort();
    engine.addOutputRoute (o);
    Block block (1, 1, 4);
    block.run (engine);
    // One block through one enabled output route sends one datagram.
    ASSERT_EQ (engine.getPacketsSent(), 1u);

    // Replacing the tables with the engine's own document.
    engine.setRoutesFromVar (engine.routesToVar());
    block.run (engine);
    // The sent counter continues at 2 rather than restarting at 1.
    EXPECT_EQ (engine.getPacketsSent(), 2u);
    // The restored route starts its numbering afresh.
    peer.receive();
    EXPECT_EQ (Datagram::readHeader (peer.receive().data()).sequence, 0u);
}

TEST (RoutingDocument, ApplyingRoutesTouchesOnlyTheRoutesThatChanged)
{
    AudioEngine engine;
    InputRoute a, b, c, gone;
    for (auto* r : { &a, &b, &c, &gone })
    {
        r->listenPort = 0; // the system picks: a new receiver would get another port
        engine.addInputRoute (*r);
    }
    OutputRoute x, y;
    engine.addOutputRoute (x);
    engine.addOutputRoute (y);

    // These ports are compared after applying to show that a and b kept their receivers.
    const int portA = engine.getInputRouteBoundPort (a.id), portB = engine.getInputRouteBoundPort (b.id);
    ASSERT_GT (portA, 0);

    // a as it is; b relabelled (its receiver stays); c moved to a port of its own; gone removed;
    // d new; x sent elsewhere; y removed.
    AudioEngine::Routes routes;
    auto b2 = b;
    b2.label = "Renamed";
    auto c2 = c;
    c2.listenPort = freeUdpPort();
    InputRoute d;
    d.listenPort = 0;
    routes.inputs = { a, b2, c2, d };
    auto x2 = x;
    x2.destPort = 9999;
    routes.outputs = { x2 };

    // Counted over both tables: kept is a; updated are b, c and x; removed are gone and y; added
    // is d.
    const auto changes = engine.applyRoutes (routes);
    EXPECT_EQ (changes.kept, 1);
    EXPECT_EQ (changes.updated, 3);
    EXPECT_EQ (changes.removed, 2);
    EXPECT_EQ (changes.added, 1);

    EXPECT_EQ (engine.getInputRouteBoundPort (a.id), portA);
    EXPECT_EQ (engine.getInputRouteBoundPort (b.id), portB);
    EXPECT_EQ (engine.getInputRouteBoundPort (c.id), c2.listenPort);
    EXPECT_TRUE (engine.isInputRouteBound (d.id));
    EXPECT_FALSE (engine.isInputRouteBound (gone.id));

    const auto inputs = engine.getInputRoutes();
    ASSERT_EQ (inputs.size(), 4u);
    EXPECT_EQ (inputs[1].label, "Renamed");
    const auto outputs = engine.getOutputRoutes();
    ASSERT_EQ (outputs.size(), 1u);
    EXPECT_EQ (outputs[0].id, x.id);
    EXPECT_EQ (outputs[0].destPort, 9999);

    // Two routes that swap ports both end up bound.
    AudioEngine::Routes swapped;
    // a3 takes c's new port and c3 takes a's old one; both ending bound shows no receiver is
    // opened on a port its old holder still has.
    auto a3 = a, c3 = c2;
    a3.listenPort = c2.listenPort;
    c3.listenPort = portA;
    swapped.inputs = { a3, b2, c3, d };
    swapped.outputs = { x2 };
    engine.applyRoutes (swapped);
    EXPECT_EQ (engine.getInputRouteBoundPort (a.id), c2.listenPort);
    EXPECT_EQ (engine.getInputRouteBoundPort (c.id), portA);

    // Ids that are not unique cannot tell routes apart: that table is replaced whole.
    OutputRoute twin1, twin2;
    // Both twins share the null id, so neither can be matched to the existing x.
    twin1.id = twin2.id = juce::Uuid::null();
    AudioEngine::Routes twins;
    twins.inputs = swapped.inputs;
    twins.outputs = { twin1, twin2 };
    // Only the output table is replaced: x removed and both twins added, while the four inputs,
    // unchanged since the swap, are kept.
    const auto replaced = engine.applyRoutes (twins);
    EXPECT_EQ (replaced.removed, 1);
    EXPECT_EQ (replaced.added, 2);
    EXPECT_EQ (replaced.kept, 4);
    EXPECT_EQ (engine.getOutputRoutes().size(), 2u);
}
