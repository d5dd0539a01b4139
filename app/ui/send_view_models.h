#pragma once
// The Send page's and link card's view models as QML types: each attaches itself to the
// providers and plug-ins of its engine's UiContext once QML has set its properties.

#include "link_card_model.h"
#include "send_page_model.h"

#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace kavro::ui {

class QmlSendPageModel : public SendPageModel, public QQmlParserStatus {
  Q_OBJECT
  QML_NAMED_ELEMENT(SendPageModel)
  Q_INTERFACES(QQmlParserStatus)

 public:
  using SendPageModel::SendPageModel;
  void classBegin() override {}
  void componentComplete() override;
};

class QmlLinkCardModel : public LinkCardModel, public QQmlParserStatus {
  Q_OBJECT
  QML_NAMED_ELEMENT(LinkCardModel)
  Q_INTERFACES(QQmlParserStatus)

 public:
  using LinkCardModel::LinkCardModel;
  void classBegin() override {}
  void componentComplete() override;
};

}  // namespace kavro::ui
