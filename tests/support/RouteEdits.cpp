/*
 * Applies seeded random edits to an AudioEngine's input and output routes, one per step(), so a
 * given seed and starting state give the same sequence. The constructor fixes which edit kinds can
 * be drawn, and step() picks one uniformly from that list.
 */
#include "RouteEdits.h"

namespace corvane::test
{
    RandomRouteEdits::RandomRouteEdits (AudioEngine& e, Options o, unsigned seed)
        : engine (e)
        , options (std::move (o))
        , rng (seed)
    {
        // Output edits are offered only when a sink port is set, and idle only when asked for.
        edits = { Edit::addInput, Edit::changeInput, Edit::removeInput };

        if (options.sinkPort >= 0)
            edits.insert (edits.end(), { Edit::addOutput, Edit::changeOutput, Edit::removeOutput });

        if (options.idleSteps)
            edits.push_back (Edit::idle);
    }

    // options.ports must be non-empty and channels positive, since both are used as a modulus.
    int RandomRouteEdits::randomPort() { return options.ports[rng() % options.ports.size()]; }
    int RandomRouteEdits::randomChannel() { return static_cast<int> (rng() % static_cast<unsigned> (options.channels)); }

    bool RandomRouteEdits::step()
    {
        // Routes are read once per step, so a chosen route is one that exists before this edit.
        const auto ins = engine.getInputRoutes();
        const auto outs = engine.getOutputRoutes();

        switch (edits[rng() % edits.size()])
        {
            case Edit::addInput:
                if (ins.size() < options.maxInputs)
                {
                    InputRoute r;
                    r.listenPort = randomPort();
                    r.destChannel = randomChannel();
                    engine.addInputRoute (r);
                }
                break;
            case Edit::changeInput:
                if (! ins.empty())
                {
                    auto r = ins[rng() % ins.size()];
                    r.listenPort = randomPort();
                    r.destChannel = randomChannel();
                    if (options.switchInputs)
                        r.enabled = (rng() % 4) != 0;
                    engine.updateInputRoute (r);
                }
                break;
            case Edit::removeInput:
                // Removal is skipped while the count is at or below minInputs.
                if (ins.size() > options.minInputs && ! ins.empty())
                    engine.removeInputRoute (ins[rng() % ins.size()].id);
                break;
            case Edit::addOutput:
            {
                OutputRoute o;
                o.destPort = options.sinkPort;
                o.sourceChannel = randomChannel();
                engine.addOutputRoute (o);
                break;
            }
            case Edit::changeOutput:
                if (! outs.empty())
                {
                    auto o = outs[rng() % outs.size()];
                    o.enabled = ! o.enabled;
                    engine.updateOutputRoute (o);
                }
                break;
            case Edit::removeOutput:
                if (! outs.empty())
                    engine.removeOutputRoute (outs[rng() % outs.size()].id);
                // About one removeOutput step in eight also sends every route through routesToVar
                // and back through setRoutesFromVar.
                if (rng() % 8 == 0)
                    engine.setRoutesFromVar (engine.routesToVar());
                break;
            case Edit::idle:
                // Idle leaves the engine untouched and is the only step that returns false.
                return false;
        }

        return true;
    }
} // namespace corvane::test
