// The application object and its one window. Everything else lives in MainComponent.
#include "MainComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

//==============================================================================
class CorvaneApplication final : public juce::JUCEApplication
{
public:
    CorvaneApplication() = default;

    const juce::String getApplicationName() override { return "Corvane"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    // Returning true lets a second launch open its own window instead of handing off to the
    // running one.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        mainWindow = std::make_unique<MainWindow> (getApplicationName());
    }

    void shutdown() override
    {
        // Deleting the window deletes the main component, which saves the session.
        mainWindow.reset();
    }

    void systemRequestedQuit() override
    {
        // No confirmation: the session is saved on the way out anyway.
        quit();
    }

    //==============================================================================
    class MainWindow final : public juce::DocumentWindow
    {
    public:
        // The colour is read before the content component exists, so it comes from whichever look
        // and feel is the desktop default at that moment.
        explicit MainWindow (const juce::String& name)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar (true);
            // The second argument makes the window resize to the content's size, so it adopts the
            // 1040x720 that the main component sets.
            setContentOwned (std::make_unique<MainComponent>().release(), true);
            setResizable (true, true);
            // Centres the window at the size just taken from the content.
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        void closeButtonPressed() override
        {
            // Routes the close button through the same quit path the operating system uses.
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    // Owned here and reset in shutdown; deleting it deletes the content component.
    std::unique_ptr<MainWindow> mainWindow;
};

//==============================================================================
START_JUCE_APPLICATION (CorvaneApplication)
