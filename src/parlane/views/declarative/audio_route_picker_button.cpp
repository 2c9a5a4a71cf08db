#include "parlane/views/declarative/audio_route_picker_button.h"

#include "parlane/audio/audio_manager.h"

#include <QActionGroup>
#include <QMenu>

namespace parlane {

AudioRoutePickerView::AudioRoutePickerView(std::shared_ptr<AudioManager> manager, QWidget* parent)
    : QToolButton(parent)
    , manager_(manager ? std::move(manager) : AudioManager::sharedPointer())
{
    setText(tr("Audio Output"));
    setPopupMode(QToolButton::InstantPopup);
    setMenu(new QMenu(this));
    connect(menu(), &QMenu::aboutToShow, this, &AudioRoutePickerView::refresh);
    refresh();
}

void AudioRoutePickerView::refresh()
{
    QMenu* list = menu();
    list->clear();
    auto* group = new QActionGroup(list);
    group->setExclusive(true);
    const auto current = manager_->outputDevice();
    std::vector<AudioManager::Device> devices { manager_->defaultOutputDevice() };
    for (const auto& device : manager_->outputDevices())
        devices.push_back(device);
    for (const auto& device : devices) {
        const bool isDefaultEntry = device.id.empty();
        QAction* action
            = list->addAction(isDefaultEntry ? tr("System Default") : QString::fromStdString(device.name));
        action->setCheckable(true);
        // The device in use is the system default unless another one was chosen.
        const bool followsDefault = !current || current->isDefault;
        action->setChecked(isDefaultEntry ? followsDefault : !followsDefault && current->id == device.id);
        group->addAction(action);
        connect(action, &QAction::triggered, this,
            [manager = manager_, device] { manager->setOutputDevice(device); });
    }
}

AudioRoutePickerView* AudioRoutePickerButton::makeView(QWidget* parent)
{
    auto* view = new AudioRoutePickerView(manager, parent);
    view->setAutoRaise(true); // no border
    return view;
}

} // namespace parlane
