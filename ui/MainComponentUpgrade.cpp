// The main component's start of a firmware upgrade.
#include "MainComponent.h"

void MainComponent::startUpgrade()
{
}
