#include "MainComponent.h"

#include "CorvaneColours.h"
#include "SessionFile.h"

//==============================================================================
MainComponent::MainComponent()
    : titleLabel ({}, "Corvane")
    , subtitleLabel ({}, "Low-latency network audio jamming")
    , savePresetButton ("Save Preset")
    , loadPresetButton ("Load Preset")
{
    // First, so every component configured from here on (JUCE's own included) draws with it.
    juce::Desktop::getInstance().setDefaultLookAndFeel (&lookAndFeel);

    titleLabel.setFont (juce::FontOptions (26.0f, juce::Font::bold));
    LookAndFeelModern::useOwnFont (titleLabel);
    subtitleLabel.setFont (juce::FontOptions (14.0f, juce::Font::plain));
    subtitleLabel.setColour (juce::Label::textColourId, CorvaneColours::textMuted);
    LookAndFeelModern::useOwnFont (subtitleLabel);
    statusLabel.setFont (juce::FontOptions (12.0f, juce::Font::plain));
    statusLabel.setColour (juce::Label::textColourId, CorvaneColours::textMuted);
    statusLabel.setJustificationType (juce::Justification::centredRight);

    addAndMakeVisible (titleLabel);
    addAndMakeVisible (subtitleLabel);
    addAndMakeVisible (statusLabel);
    addAndMakeVisible (savePresetButton);
    addAndMakeVisible (loadPresetButton);

    savePresetButton.onClick = [this] { saveConfig(); };
    loadPresetButton.onClick = [this] { loadConfig(); };

    deviceCard = std::make_unique<DeviceCard> (engine);
    deviceCard->onToggle = [this] { resized(); };
    addAndMakeVisible (*deviceCard);

    outputsPanel = std::make_unique<OutputsPanel> (engine);
    inputsPanel = std::make_unique<InputsPanel> (engine);
    addAndMakeVisible (*outputsPanel);
    addAndMakeVisible (*inputsPanel);

    auto& deviceManager = engine.getDeviceManager();
    deviceManager.addChangeListener (this);

    // The session: a garbled or missing file falls back to the default device and no routes.
    const auto session = SessionFile::read (getSessionFile());

    // The device opens before any route exists; the error text is of no use to anyone here.
    SessionFile::openDevice (deviceManager, session.saved.device.get(), true);
    SessionFile::restoreRoutes (engine, session.saved.routing);

    updateChannelCounts();
    outputsPanel->refreshRows();
    inputsPanel->refreshRows();

    setSize (1040, 720);
    startTimer (100);
}

MainComponent::~MainComponent()
{
    stopTimer();
    engine.getDeviceManager().removeChangeListener (this);

    // The session is written while the engine and the device are still intact. A failed write
    // leaves the previous file as it was: replaceWithText goes through a temporary file.
    const auto sessionFile = getSessionFile();
    sessionFile.getParentDirectory().createDirectory();

    const auto state = engine.getDeviceManager().createStateXml();
    sessionFile.replaceWithText (SessionFile::makeText (state.get(), engine.routesToVar()));

    juce::Desktop::getInstance().setDefaultLookAndFeel (nullptr);
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (CorvaneColours::background);
}

void MainComponent::resized()
{
    const auto layout = computeLayout (getLocalBounds(), deviceCard->isExpanded());
    titleLabel.setBounds (layout.title);
    subtitleLabel.setBounds (layout.subtitle);
    loadPresetButton.setBounds (layout.loadButton);
    savePresetButton.setBounds (layout.saveButton);
    statusLabel.setBounds (layout.status);
    deviceCard->setBounds (layout.deviceCard);
    outputsPanel->setBounds (layout.outputsPanel);
    inputsPanel->setBounds (layout.inputsPanel);
}

MainComponent::Layout MainComponent::computeLayout (juce::Rectangle<int> localBounds, bool deviceCardExpanded)
{
    Layout layout;
    auto area = localBounds.reduced (20);

    auto header = area.removeFromTop (60);
    area.removeFromTop (12);

    auto titleColumn = header.removeFromLeft (400);
    layout.title = titleColumn.removeFromTop (32);
    layout.subtitle = titleColumn;

    // The buttons keep their size even when their slots are narrower, centred on the slot.
    auto buttons = header.removeFromRight (250);
    layout.loadButton = buttons.removeFromRight (115).withSizeKeepingCentre (115, 30);
    buttons.removeFromRight (8);
    layout.saveButton = buttons.removeFromRight (115).withSizeKeepingCentre (115, 30);

    layout.status = header;

    layout.deviceCard = area.removeFromTop (deviceCardExpanded ? 360 : 64);
    area.removeFromTop (12);

    // juce::Rectangle takes a negative strip as a negative width; a strip is never below zero.
    layout.outputsPanel = area.removeFromLeft (juce::jmax (0, area.getWidth() / 2 - 6));
    area.removeFromLeft (12);
    layout.inputsPanel = area;

    return layout;
}

//==============================================================================
void MainComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    updateChannelCounts();
}

void MainComponent::timerCallback()
{
    statusLabel.setText (makeStatusText (engine.getPacketsSent(), engine.getPacketsReceived(), engine.getPacketsLost()),
                         juce::dontSendNotification);
}

juce::String MainComponent::makeStatusText (std::uint64_t sent, std::uint64_t received, std::uint64_t lost)
{
    return "Sent " + juce::String (static_cast<juce::uint64> (sent))
           + "   Received " + juce::String (static_cast<juce::uint64> (received))
           + "   Lost " + juce::String (static_cast<juce::uint64> (lost));
}

int MainComponent::channelCountFor (const juce::BigInteger& activeChannels)
{
    return juce::jmax (1, activeChannels.countNumberOfSetBits());
}

void MainComponent::updateChannelCounts()
{
    // Without a device the panels still offer a stereo pair to route to.
    int inputCount = 2;
    int outputCount = 2;

    if (auto* device = engine.getDeviceManager().getCurrentAudioDevice())
    {
        inputCount = channelCountFor (device->getActiveInputChannels());
        outputCount = channelCountFor (device->getActiveOutputChannels());
    }

    // Send routes read device inputs; receive routes feed device outputs.
    outputsPanel->numChannels = inputCount;

    for (auto& row : outputsPanel->rows)
        row->setNumChannels (outputsPanel->numChannels);

    inputsPanel->numChannels = outputCount;

    for (auto& row : inputsPanel->rows)
        row->setNumChannels (inputsPanel->numChannels);
}

//==============================================================================
juce::File MainComponent::getSessionFile() const
{
    return SessionFile::defaultLocation();
}

//==============================================================================
juce::File MainComponent::presetFileFor (const juce::File& chosen)
{
    return chosen.hasFileExtension ("json") ? chosen : chosen.withFileExtension ("json");
}

void MainComponent::savePresetTo (const juce::File& chosen)
{
    if (chosen == juce::File())
        return;

    presetFileFor (chosen).replaceWithText (juce::JSON::toString (engine.routesToVar()));
}

void MainComponent::loadPresetFrom (const juce::File& chosen)
{
    if (! chosen.existsAsFile())
        return;

    engine.setRoutesFromVar (juce::JSON::parse (chosen.loadFileAsString()));
    outputsPanel->refreshRows();
    inputsPanel->refreshRows();
}

void MainComponent::saveConfig()
{
    auto chooserFlags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting;

    // JUCE's own browser (used where neither zenity nor kdialog exists) selects nothing
    // without this flag; native dialogs do not need it.
    if (! juce::FileChooser::isPlatformDialogAvailable())
        chooserFlags |= juce::FileBrowserComponent::canSelectFiles;

    fileChooser = std::make_unique<juce::FileChooser> ("Save routing preset", juce::File(), "*.json");
    fileChooser->launchAsync (chooserFlags, [this] (const juce::FileChooser& chooser) { savePresetTo (chooser.getResult()); });
}

void MainComponent::loadConfig()
{
    fileChooser = std::make_unique<juce::FileChooser> ("Load routing preset", juce::File(), "*.json");
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [this] (const juce::FileChooser& chooser) { loadPresetFrom (chooser.getResult()); });
}
