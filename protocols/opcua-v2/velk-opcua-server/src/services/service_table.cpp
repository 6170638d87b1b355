// Every service the server answers, with the type ids of its request and response and the Call that
// serves it. Publish has an entry without a Call: the runtime's Publish path serves it (a parked
// request is answered by the engine tick).
#include "service.hpp"

namespace velk::opcua::services {

void register_all(ServiceRegistry& r) {
  namespace id = type_ids;
  // Discovery and sessions: no session needed to call them, except the session's own end.
  r.add(entry<Whole<find_servers>>(id::FindServersRequest, id::FindServersResponse, false));
  r.add(
      entry<Whole<find_servers_on_network>>(id::FindServersOnNetworkRequest, id::FindServersOnNetworkResponse, false));
  r.add(entry<Whole<get_endpoints>>(id::GetEndpointsRequest, id::GetEndpointsResponse, false));
  r.add(entry<Whole<register_server>>(id::RegisterServerRequest, id::RegisterServerResponse, false));
  r.add(entry<Whole<register_server2>>(id::RegisterServer2Request, id::RegisterServer2Response, false));
  r.add(entry<Whole<create_session>>(id::CreateSessionRequest, id::CreateSessionResponse, false));
  r.add(entry<Whole<activate_session>>(id::ActivateSessionRequest, id::ActivateSessionResponse, false));
  r.add(entry<Whole<close_session>>(id::CloseSessionRequest, id::CloseSessionResponse, true));
  r.add(entry<Whole<cancel>>(id::CancelRequest, id::CancelResponse, true));

  // Attributes and views. Read, Write and Browse decode and encode off the owner.
  r.add(entry<ReadCall>(id::ReadRequest, id::ReadResponse, true));
  r.add(entry<WriteCall>(id::WriteRequest, id::WriteResponse, true));
  r.add(entry<BrowseCall>(id::BrowseRequest, id::BrowseResponse, true));
  r.add(entry<Whole<browse_next>>(id::BrowseNextRequest, id::BrowseNextResponse, true));
  r.add(entry<Whole<translate_browse_paths>>(id::TranslateBrowsePathsRequest, id::TranslateBrowsePathsResponse, true));
  r.add(entry<Whole<register_nodes>>(id::RegisterNodesRequest, id::RegisterNodesResponse, true));
  r.add(entry<Whole<unregister_nodes>>(id::UnregisterNodesRequest, id::UnregisterNodesResponse, true));

  // Methods, node management and queries.
  r.add(entry<Whole<call>>(id::CallRequest, id::CallResponse, true));
  r.add(entry<Whole<add_nodes>>(id::AddNodesRequest, id::AddNodesResponse, true));
  r.add(entry<Whole<add_references>>(id::AddReferencesRequest, id::AddReferencesResponse, true));
  r.add(entry<Whole<delete_nodes>>(id::DeleteNodesRequest, id::DeleteNodesResponse, true));
  r.add(entry<Whole<delete_references>>(id::DeleteReferencesRequest, id::DeleteReferencesResponse, true));
  r.add(entry<Whole<query_first>>(id::QueryFirstRequest, id::QueryFirstResponse, true));
  r.add(entry<Whole<query_next>>(id::QueryNextRequest, id::QueryNextResponse, true));

  // Subscriptions and monitored items.
  r.add(entry<Whole<create_subscription>>(id::CreateSubscriptionRequest, id::CreateSubscriptionResponse, true));
  r.add(entry<Whole<modify_subscription>>(id::ModifySubscriptionRequest, id::ModifySubscriptionResponse, true));
  r.add(entry<Whole<set_publishing_mode>>(id::SetPublishingModeRequest, id::SetPublishingModeResponse, true));
  r.add(entry<Whole<republish>>(id::RepublishRequest, id::RepublishResponse, true));
  r.add(
      entry<Whole<transfer_subscriptions>>(id::TransferSubscriptionsRequest, id::TransferSubscriptionsResponse, true));
  r.add(entry<Whole<delete_subscriptions>>(id::DeleteSubscriptionsRequest, id::DeleteSubscriptionsResponse, true));
  r.add(entry<Whole<create_monitored_items>>(id::CreateMonitoredItemsRequest, id::CreateMonitoredItemsResponse, true));
  r.add(entry<Whole<modify_monitored_items>>(id::ModifyMonitoredItemsRequest, id::ModifyMonitoredItemsResponse, true));
  r.add(entry<Whole<set_monitoring_mode>>(id::SetMonitoringModeRequest, id::SetMonitoringModeResponse, true));
  r.add(entry<Whole<set_triggering>>(id::SetTriggeringRequest, id::SetTriggeringResponse, true));
  r.add(entry<Whole<delete_monitored_items>>(id::DeleteMonitoredItemsRequest, id::DeleteMonitoredItemsResponse, true));
  r.add({id::PublishRequest, id::PublishResponse, true, nullptr});

  // Value history.
  r.add(entry<Whole<history_read>>(id::HistoryReadRequest, id::HistoryReadResponse, true));
  r.add(entry<Whole<history_update>>(id::HistoryUpdateRequest, id::HistoryUpdateResponse, true));
}

}  // namespace velk::opcua::services
