#include "settings-ui/CloudSettings.h"

#include "service/ipc/IpcClient.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace kvel {

class CloudSettings::Impl {
public:
    Impl(CloudSettings *owner, IpcClient &client)
        : owner(owner)
        , client(client)
    {
    }

    CloudSettings *owner;
    IpcClient &client;
    quint64 sequence = 0;
    QLabel *statusLabel = nullptr;
    QLabel *errorLabel = nullptr;

    void show(const QJsonObject &state)
    {
        QString status = state.value(QStringLiteral("status")).toString();
        if (!status.isEmpty())
            status[0] = status[0].toUpper();
        statusLabel->setText(status);
        errorLabel->setText(state.value(QStringLiteral("error")).toString());
    }
};

CloudSettings::CloudSettings(IpcClient &client, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Impl>(this, client))
{
    setObjectName(QStringLiteral("cloudPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    d->statusLabel = new QLabel(this);
    d->statusLabel->setObjectName(QStringLiteral("cloudStatus"));
    d->errorLabel = new QLabel(this);
    d->errorLabel->setObjectName(QStringLiteral("cloudError"));
    d->errorLabel->setWordWrap(true);
    layout->addWidget(d->statusLabel);
    layout->addWidget(d->errorLabel);
    layout->addStretch(1);

    connect(&client, &IpcClient::notification, this, [this](const QString &event, const Json &) {
        if (event == QLatin1String("cloud.changed"))
            reload();
    });
    connect(&client, &IpcClient::disconnected, this, [this] { ++d->sequence; });
}

CloudSettings::~CloudSettings() = default;

void CloudSettings::reload()
{
    if (!d->client.isReady())
        return;
    const quint64 sequence = ++d->sequence;
    QPointer<CloudSettings> self(this);
    d->client.request(QStringLiteral("cloud.state"), {}, [self, sequence](Result<QJsonObject> reply) {
        if (self.isNull() || sequence != self->d->sequence)
            return;
        if (isError(reply)) {
            self->d->errorLabel->setText(errorOf(reply).message);
            return;
        }
        const QJsonObject state = std::get<QJsonObject>(reply);
        self->d->show(state);
        Q_EMIT self->stateChanged(state);
    });
}

} // namespace kvel
